// The JSON value: its type, number views, object access, equality, and a
// destructor that takes deep trees apart without deep recursion.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/json_scan.h"

namespace lorwick::support::json {
namespace {

// ---------------------------------------------------------------------------
// Numbers

// A double as JSON text: the shortest text that reads back the
// same value, in exponent form only for very small or very large magnitudes,
// with a negative exponent written without a leading zero.
std::string formatDouble(double d) {
  const double a = std::fabs(d);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  std::array<char, 64> buf{};
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), d,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf.data(), res.ptr);
  if (exponent) {
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

// For a token that from_chars reports out of range: +-inf when its magnitude is
// too large, +-0 when it is too small. The decision rests on the decimal
// exponent of the leading significant digit.
double outOfRange(std::string_view t) {
  const bool negative = !t.empty() && t.front() == '-';
  if (negative) t.remove_prefix(1);
  const std::size_t ePos = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, ePos);
  long long exp = 0;
  if (ePos != std::string_view::npos) {
    std::string_view e = t.substr(ePos + 1);
    bool eNeg = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      eNeg = e.front() == '-';
      e.remove_prefix(1);
    }
    for (const char c : e) {
      if (exp < 1'000'000'000LL) exp = exp * 10 + (c - '0');
    }
    if (eNeg) exp = -exp;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  long long lead = 0;
  bool found = false;
  if (const std::size_t j = whole.find_first_not_of('0'); j != std::string_view::npos) {
    lead = static_cast<long long>(whole.size() - j - 1) + exp;
    found = true;
  } else if (const std::size_t k = frac.find_first_not_of('0'); k != std::string_view::npos) {
    lead = exp - static_cast<long long>(k + 1);
    found = true;
  }
  const double magnitude = found && lead > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "null";
}

// Moves the non-empty arrays and objects held directly by `v` to `pending`.
// A container still kept as text holds nothing to take apart (and is not
// read for it).
void Value::detachNested(Value& v, std::vector<Value>& pending) {
  auto take = [&pending](Value& child) {
    const auto* a = std::get_if<Array>(&child.v_);
    const auto* o = std::get_if<Object>(&child.v_);
    if ((a != nullptr && !a->empty()) || (o != nullptr && !o->empty())) {
      pending.push_back(std::move(child));
    }
  };
  if (auto* a = std::get_if<Array>(&v.v_)) {
    for (Value& e : *a) take(e);
  } else if (auto* o = std::get_if<Object>(&v.v_)) {
    for (auto& m : *o) take(m.second);
  }
}

void Value::takeApart() {
  // The first levels go the plain way, one call per level: no list to keep,
  // so a tree of many small containers costs no allocation to take apart.
  // Below them, each level is taken apart through a list instead.
  constexpr int kPlainLevels = 64;
  thread_local int level = 0;
  if (level < kPlainLevels) {
    ++level;
    // The children go here; the emptied vector goes with the variant.
    if (auto* a = std::get_if<Array>(&v_)) {
      a->clear();
    } else {
      std::get<Object>(v_).clear();
    }
    --level;
    return;
  }
  std::vector<Value> pending;
  detachNested(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachNested(v, pending);
  }  // each `v` goes with no nested containers left in it
}

Value::Value(std::int64_t v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  v_ = Number{std::string(buf.data(), res.ptr)};
}

Value::Value(double v) {
  // JSON has no NaN or infinity; such a value is written as null rather than
  // as text no reader would accept.
  if (std::isfinite(v)) v_ = Number{formatDouble(v)};
}

double Value::toDouble() const {
  if (!isNumber()) return std::numeric_limits<double>::quiet_NaN();
  const std::string& t = asNumber().text;
  double d = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), d);
  if (res.ec == std::errc::result_out_of_range) return outOfRange(t);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return d;
}

bool Value::isPlainInteger() const {
  if (!isNumber()) return false;
  const std::string& t = asNumber().text;
  return !t.empty() && t.find_first_of(".eE") == std::string::npos;
}

std::optional<std::int64_t> Value::toInt64() const {
  if (!isPlainInteger()) return std::nullopt;
  const std::string& t = asNumber().text;
  std::int64_t v = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

bool Value::isIntegral() const {
  const double d = toDouble();
  return std::isfinite(d) && std::trunc(d) == d;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) {
    // A container kept as text is read at its first look.
    if (v_.index() != kDeferredIndex || !isObject()) return nullptr;
    o = &asObject();
  }
  for (const auto& [k, v] : *o) {
    if (k.size() == key.size() && (key.empty() || (k[0] == key[0] && k == key))) return &v;
  }
  return nullptr;
}

Value& Value::set(std::string key, Value v) {
  Object& o = asObject();
  for (auto& [k, existing] : o) {
    if (k == key) {
      existing = std::move(v);
      return existing;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

std::optional<std::string> findNumber(const Value& v,
                                      const std::function<bool(std::string_view)>& pick) {
  switch (v.v_.index()) {
    case 2:
      if (pick(v.asNumber().text)) return v.asNumber().text;
      return std::nullopt;
    case 4:
      for (const Value& e : std::get<Array>(v.v_)) {
        if (auto found = findNumber(e, pick)) return found;
      }
      return std::nullopt;
    case 5:
      for (const auto& [key, e] : std::get<Object>(v.v_)) {
        if (auto found = findNumber(e, pick)) return found;
      }
      return std::nullopt;
    case Value::kDeferredIndex: {
      // The text was checked when it was kept: a number token starts with a
      // minus or a digit outside strings and runs to the next delimiter.
      const detail::Deferred& d = v.deferredText();
      const char* p = d.source->data() + d.begin;
      const char* const end = p + d.size;
      while (p < end) {
        const char c = *p;
        if (c == '"') {
          bool escaped = false;
          p = detail::findStringEnd(p + 1, end, escaped) + 1;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          const char* q = p;
          while (q < end && *q != ',' && *q != ']' && *q != '}' &&
                 !detail::isJsonSpace(static_cast<unsigned char>(*q))) {
            ++q;
          }
          const std::string_view token(p, static_cast<std::size_t>(q - p));
          if (pick(token)) return std::string(token);
          p = q;
        } else {
          ++p;
        }
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool operator==(const Value& a, const Value& b) {
  const Value::Variant& x = a.read();
  const Value::Variant& y = b.read();
  if (x.index() != y.index()) return false;
  switch (x.index()) {
    case 0:
      return true;
    case 1:
      return std::get<bool>(x) == std::get<bool>(y);
    case 2:
      return std::get<Number>(x).text == std::get<Number>(y).text;
    case 3:
      return std::get<std::string>(x) == std::get<std::string>(y);
    case 4:
      return std::get<Array>(x) == std::get<Array>(y);
    case 5:
      return std::get<Object>(x) == std::get<Object>(y);
    case 6:
      return std::get<RawJson>(x).text == std::get<RawJson>(y).text;
    default:
      return false;
  }
}

}  // namespace lorwick::support::json
