// Records read straight from their text (the reply rules) and value trees
// checked against a record's description (see json_record.h).
#include "support/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <unordered_map>

#include "support/json_reader.h"

namespace lorwick::support::json {
namespace {

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isList(Kind k) {
  return k == Kind::kArray || k == Kind::kStringList || k == Kind::kOptionalStringList ||
         k == Kind::kObjectList;
}

// ---------------------------------------------------------------------------
// Reading a record straight from its text.
//
// The first reading goes through the text once and fills the record as it
// goes. It is exact as long as no object names one field twice (a repeated
// key, or names that differ only in case) and every member has its type;
// then it stops, and the text is read again the careful way: checked whole
// first (a fault of the text comes before any fault of a member), then each
// object's keys are listed before its members are read, so that of a
// repeated key only the last member counts, at its own place, and the first
// member of the wrong type among those that count is the one reported.
class TextDecode {
 public:
  TextDecode(Reader& r, bool careful) : r_(r), careful_(careful) {}

  // The object at the reader's place into the record at `rec`.
  bool record(Shape fields, void* rec) {
    const Reader::Kind kind = r_.peek();
    if (kind == Reader::Kind::kNull) return r_.readNull();  // leaves the record as it is
    if (kind != Reader::Kind::kObject) return typeFault(kind, "object");
    std::vector<bool> counts;
    if (careful_) {
      const Reader::Mark start = r_.mark();
      counts = membersThatCount();
      r_.rewind(start);
    }
    if (!r_.beginObject()) return false;
    std::uint64_t met = 0;  // fields met in this object, by index
    std::size_t index = 0;
    std::string_view key;
    while (r_.nextKey(key)) {
      const std::size_t i = index++;
      const Field* f = careful_ && !counts[i] ? nullptr : findField(fields, key, kReplyRules);
      if (f == nullptr) {
        if (!r_.skip()) return false;
        continue;
      }
      if (!careful_) {
        const auto n = static_cast<std::size_t>(f - fields.data());
        const std::uint64_t bit = n < 64 ? std::uint64_t{1} << n : 0;
        if (bit == 0 || (met & bit) != 0) return again();
        met |= bit;
      }
      // The place of a fault is named only by the careful reading.
      const std::size_t mark = path_.size();
      if (careful_) {
        if (!path_.empty()) path_ += '.';
        path_ += f->key;
      }
      if (!value(*f, f->access->member(rec))) return false;
      path_.resize(mark);
    }
    return !r_.failed();
  }

  // Set when the first reading met what only the careful one reads exactly.
  bool restart() const { return restart_; }
  const std::string& typeError() const { return typeError_; }

 private:
  bool value(const Field& f, void* m) {
    const Reader::Kind kind = r_.peek();
    switch (f.kind) {
      case Kind::kString:
        if (kind == Reader::Kind::kNull) return r_.readNull();
        if (kind != Reader::Kind::kString) return typeFault(kind, "string");
        return r_.readString(*static_cast<std::string*>(m));
      case Kind::kBool:
        if (kind == Reader::Kind::kNull) return r_.readNull();
        if (kind != Reader::Kind::kBool) return typeFault(kind, "bool");
        return r_.readBool(*static_cast<bool*>(m));
      case Kind::kInteger: {
        if (kind == Reader::Kind::kNull) return r_.readNull();
        if (kind != Reader::Kind::kNumber) return typeFault(kind, "integer");
        std::string_view token;
        if (!r_.readNumber(token)) return false;
        // A plain integer in range; 3.0, 1e3 and 2^63 are no integers here.
        std::int64_t n = 0;
        const auto res = std::from_chars(token.data(), token.data() + token.size(), n);
        if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
          return fault("number " + std::string(token), "integer");
        }
        *static_cast<std::int64_t*>(m) = n;
        return true;
      }
      case Kind::kStringList: {
        auto& list = *static_cast<std::vector<std::string>*>(m);
        if (kind == Reader::Kind::kNull) {
          list.clear();
          return r_.readNull();
        }
        if (kind != Reader::Kind::kArray) return typeFault(kind, "list");
        list.clear();
        if (!r_.beginArray()) return false;
        const Field item{f.key, Kind::kString};
        while (r_.nextElement()) {
          const std::size_t mark = path_.size();
          if (careful_) path_ += '[' + std::to_string(list.size()) + ']';
          if (!value(item, &list.emplace_back())) return false;
          path_.resize(mark);
        }
        return !r_.failed();
      }
      case Kind::kObjectList: {
        if (kind == Reader::Kind::kNull) {
          f.access->clear(m);
          return r_.readNull();
        }
        if (kind != Reader::Kind::kArray) return typeFault(kind, "list");
        f.access->clear(m);
        if (!r_.beginArray()) return false;
        for (std::size_t i = 0; r_.nextElement(); ++i) {
          const std::size_t mark = path_.size();
          if (careful_) path_ += '[' + std::to_string(i) + ']';
          if (!record(f.members, f.access->append(m))) return false;
          path_.resize(mark);
        }
        return !r_.failed();
      }
      case Kind::kObject:
        return record(f.members, m);
      case Kind::kOptionalObject:
        if (kind == Reader::Kind::kNull) {
          f.access->clear(m);
          return r_.readNull();
        }
        return record(f.members, f.access->append(m));
      default:
        // No reply record holds members of other kinds.
        return fault("a member of kind " + std::string(schemaName(f.kind)), "a described kind");
    }
  }

  // The members of the object at the reader's place that count: those whose
  // key no later member repeats. The reader is left past the object.
  std::vector<bool> membersThatCount() {
    std::vector<std::string> keys;
    if (!r_.beginObject()) return {};
    std::string_view key;
    while (r_.nextKey(key)) {
      keys.emplace_back(key);
      if (!r_.skip()) return {};
    }
    std::vector<bool> counts(keys.size(), true);
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
    for (std::size_t i = 0; i < keys.size(); ++i) counts[i] = last[keys[i]] == i;
    return counts;
  }

  bool again() {
    restart_ = true;
    return false;
  }

  bool typeFault(Reader::Kind kind, std::string_view want) {
    if (!careful_) return again();
    switch (kind) {
      case Reader::Kind::kNumber: {
        std::string_view token;
        if (!r_.readNumber(token)) return false;
        return fault("number " + std::string(token), want);
      }
      case Reader::Kind::kBool:
        return fault("bool", want);
      case Reader::Kind::kString:
        return fault("string", want);
      case Reader::Kind::kArray:
        return fault("array", want);
      case Reader::Kind::kObject:
        return fault("object", want);
      default:
        return false;  // a fault of the text, which the reader holds
    }
  }

  bool fault(const std::string& what, std::string_view want) {
    if (!careful_) return again();
    if (path_.empty()) {
      typeError_ = "json: cannot unmarshal " + what + " into a value of type " + std::string(want);
    } else {
      typeError_ = "json: cannot unmarshal " + what + " into field " + path_ + " of type " +
                   std::string(want);
    }
    return false;
  }

  Reader& r_;
  const bool careful_;
  bool restart_ = false;
  std::string path_;  // "note.tags[2]": field keys and list places
  std::string typeError_;
};

// ---------------------------------------------------------------------------
// Checking a value tree.

class TreeCheck {
 public:
  explicit TreeCheck(const Rules& rules) : rules_(rules) {}

  std::optional<Fault> object(const Value& v, Shape fields) {
    if (!v.isObject()) return typeFault(v, Kind::kObject, false);
    for (const Field& f : fields) {
      const Value* m = v.find(f.key);
      if (m == nullptr) continue;
      if (auto fault = value(*m, f)) return within(f.key, std::move(fault));
    }
    if (rules_.closed) {
      std::vector<std::string> extra;
      for (const auto& [key, member] : v.asObject()) {
        const bool declared =
            std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
        if (!declared) extra.push_back(key);
      }
      if (!extra.empty()) {
        std::sort(extra.begin(), extra.end());
        extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
        return keysFault(Fault::What::kUndeclared, std::move(extra));
      }
    }
    std::vector<std::string> missing;
    for (const Field& f : fields) {
      if (f.required && v.find(f.key) == nullptr) missing.emplace_back(f.key);
    }
    if (!missing.empty()) return keysFault(Fault::What::kMissing, std::move(missing));
    return std::nullopt;
  }

  std::optional<Fault> value(const Value& v, const Field& f, bool inItems = false) {
    if (v.isNull()) {
      if (rules_.nullFits || isList(f.kind)) return std::nullopt;
      return typeFault(v, f.kind, inItems);
    }
    switch (f.kind) {
      case Kind::kAny:
        return std::nullopt;
      case Kind::kString:
        if (!v.isString()) return typeFault(v, f.kind, inItems);
        return std::nullopt;
      case Kind::kInteger:
        if (!isInteger(v)) return typeFault(v, f.kind, inItems);
        return std::nullopt;
      case Kind::kNumber:
        if (!v.isNumber()) return typeFault(v, f.kind, inItems);
        return std::nullopt;
      case Kind::kBool:
        if (!v.isBool()) return typeFault(v, f.kind, inItems);
        return std::nullopt;
      case Kind::kArray:
        if (!v.isArray()) return typeFault(v, f.kind, inItems);
        return std::nullopt;
      case Kind::kStringList:
      case Kind::kOptionalStringList: {
        if (!v.isArray()) return typeFault(v, f.kind, inItems);
        const Field item{f.key, Kind::kString};
        for (const Value& e : v.asArray()) {
          if (auto fault = value(e, item, true)) return fault;
        }
        return std::nullopt;
      }
      case Kind::kObjectList: {
        if (!v.isArray()) return typeFault(v, f.kind, inItems);
        const Field item{f.key, Kind::kObject, f.members};
        for (const Value& e : v.asArray()) {
          if (auto fault = value(e, item, true)) return fault;
        }
        return std::nullopt;
      }
      case Kind::kObject:
      case Kind::kOptionalObject:
        if (!v.isObject()) return typeFault(v, f.kind, inItems);
        if (f.members.empty()) return std::nullopt;
        return object(v, f.members);
      case Kind::kStringMap: {
        if (!v.isObject()) return typeFault(v, f.kind, inItems);
        const Field text{f.key, Kind::kString};
        for (const auto& [key, member] : v.asObject()) {
          if (auto fault = value(member, text)) return within(key, std::move(fault));
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  bool isInteger(const Value& v) const {
    if (!v.isNumber()) return false;
    if (!rules_.integersAsDoubles) return v.toInt64().has_value();
    const double d = v.toDouble();
    return std::isfinite(d) && std::trunc(d) == d;
  }

  // A fault found inside the member `key`. Faults are rare, so the path is
  // made only for them, on the way out: innermost key first, turned round by
  // checkTree().
  static std::optional<Fault> within(std::string_view key, std::optional<Fault> fault) {
    fault->path.push_back(key);
    return fault;
  }

  std::optional<Fault> typeFault(const Value& v, Kind want, bool inItems) {
    Fault f;
    f.what = Fault::What::kType;
    f.inItems = inItems;
    f.want = want;
    f.found = &v;
    return f;
  }

  std::optional<Fault> keysFault(Fault::What what, std::vector<std::string> keys) {
    Fault f;
    f.what = what;
    f.keys = std::move(keys);
    return f;
  }

  const Rules& rules_;
};

}  // namespace

bool keyMatchesFold(std::string_view key, std::string_view name) {
  // Keys are ASCII. Of all other characters only two fold to an ASCII
  // letter under Unicode's simple case folding: the long s (U+017F) to "s"
  // and the Kelvin sign (U+212A) to "k".
  static constexpr std::string_view kLongS = "\xC5\xBF";
  static constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::size_t j = 0;
  for (char k : key) {
    if (j >= name.size()) return false;
    const char c = foldAscii(k);
    if (static_cast<unsigned char>(name[j]) < 0x80) {
      if (foldAscii(name[j]) != c) return false;
      ++j;
    } else if (c == 's' && name.substr(j, kLongS.size()) == kLongS) {
      j += kLongS.size();
    } else if (c == 'k' && name.substr(j, kKelvin.size()) == kKelvin) {
      j += kKelvin.size();
    } else {
      return false;
    }
  }
  return j == name.size();
}

const Field* findField(Shape fields, std::string_view name, const Rules& rules) {
  for (const Field& f : fields) {
    if (f.key == name) return &f;
  }
  if (!rules.foldKeys) return nullptr;
  for (const Field& f : fields) {
    if (keyMatchesFold(f.key, name)) return &f;
  }
  return nullptr;
}

Status decodeText(std::string_view text, Shape fields, void* record, void (*reset)(void*)) {
  {
    Reader r(text);
    TextDecode first(r, false);
    if (first.record(fields, record) && r.finish()) return {};
    if (!first.restart()) return fail(r.error());
  }
  reset(record);
  {
    Reader check(text);
    if (!check.skip() || !check.finish()) return fail(check.error());
  }
  Reader r(text);
  TextDecode careful(r, true);
  if (careful.record(fields, record) && r.finish()) return {};
  if (r.failed()) return fail(r.error());
  return fail(careful.typeError());
}

std::optional<Fault> checkTree(const Value& v, Shape fields, const Rules& rules) {
  std::optional<Fault> fault = TreeCheck(rules).object(v, fields);
  if (fault) std::reverse(fault->path.begin(), fault->path.end());
  return fault;
}

std::optional<Fault> checkTree(const Value& v, const Field& f, const Rules& rules) {
  std::optional<Fault> fault = TreeCheck(rules).value(v, f);
  if (fault) std::reverse(fault->path.begin(), fault->path.end());
  return fault;
}

std::string_view schemaName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInteger:
      return "integer";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "boolean";
    case Kind::kObject:
    case Kind::kOptionalObject:
    case Kind::kStringMap:
      return "object";
    case Kind::kArray:
    case Kind::kStringList:
    case Kind::kOptionalStringList:
    case Kind::kObjectList:
      return "array";
    case Kind::kAny:
      break;
  }
  return "any value";
}

}  // namespace lorwick::support::json
