#include "tools/schema_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "support/text.h"

namespace lorwick::tools {

namespace json = support::json;

// A schema read into a record description: the fields of one object level,
// the keys they point into, and the levels nested in it.
struct SchemaCheck::Node {
  std::vector<std::string> keys;
  std::vector<json::Field> fields;
  std::vector<std::unique_ptr<Node>> nested;
  bool closed = false;  // "additionalProperties": false
};

namespace {

using Node = SchemaCheck::Node;
using json::Kind;

// A key as one JSON Pointer token.
std::string pointerToken(std::string_view key) {
  // Each character is escaped once in a single pass, so the "~" of an escape just written is not
  // escaped again: "a~/b" becomes "a~0~1b".
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The kind a property's schema stands for; kAny for what is not checked.
Kind kindOf(const json::Value& schema) {
  const json::Value* t = schema.isObject() ? schema.find("type") : nullptr;
  if (t == nullptr) return Kind::kAny;
  if (t->isString()) {
    const std::string& name = t->asString();
    if (name == "string") return Kind::kString;
    if (name == "integer") return Kind::kInteger;
    if (name == "number") return Kind::kNumber;
    if (name == "boolean") return Kind::kBool;
    if (name == "object") return Kind::kObject;
    if (name == "array") return Kind::kArray;
    return Kind::kAny;
  }
  const json::Value* items = schema.find("items");
  const json::Value* itemType =
      items != nullptr && items->isObject() ? items->find("type") : nullptr;
  if (t->isArray() && t->asArray().size() == 2 && t->asArray()[0] == json::Value("null") &&
      t->asArray()[1] == json::Value("array") && itemType != nullptr &&
      *itemType == json::Value("string")) {
    return Kind::kStringList;
  }
  return Kind::kAny;
}

std::unique_ptr<Node> build(const json::Value& schema) {
  auto node = std::make_unique<Node>();
  if (!schema.isObject()) return node;
  std::vector<std::string> required;
  if (const json::Value* req = schema.find("required"); req && req->isArray()) {
    for (const json::Value& e : req->asArray()) {
      if (e.isString()) required.push_back(e.asString());
    }
  }
  if (const json::Value* props = schema.find("properties"); props && props->isObject()) {
    const json::Object& members = props->asObject();
    node->keys.reserve(members.size());  // the fields point into these
    for (const auto& [key, sub] : members) {
      json::Field f;
      f.key = node->keys.emplace_back(key);
      f.kind = kindOf(sub);
      f.required = std::find(required.begin(), required.end(), key) != required.end();
      if (f.kind == Kind::kObject) {
        std::unique_ptr<Node> inner = build(sub);
        f.members = inner->fields;
        node->nested.push_back(std::move(inner));
      }
      node->fields.push_back(f);
    }
  }
  if (const json::Value* ap = schema.find("additionalProperties"); ap && ap->isBool()) {
    node->closed = !ap->asBool();
  }
  return node;
}

bool isStringList(Kind k) {
  return k == Kind::kStringList || k == Kind::kOptionalStringList;
}

}  // namespace

SchemaCheck SchemaCheck::prepare(const json::Value& schema) {
  return SchemaCheck(build(schema));
}

std::optional<std::string> SchemaCheck::check(const json::Value& instance) const {
  json::Rules rules = json::kArgumentRules;
  rules.closed = root_->closed;
  if (std::optional<json::Fault> fault = json::checkTree(instance, root_->fields, rules)) {
    return argumentFault(*fault);
  }
  return std::nullopt;
}

std::string argumentFault(const json::Fault& fault) {
  std::string inner;
  switch (fault.what) {
    case json::Fault::What::kType: {
      const std::string got = support::quote(schemaTypeOf(*fault.found));
      if (isStringList(fault.want)) {
        inner = fmt::format("type: {} has type {}, want one of {}", formatValue(*fault.found), got,
                            support::quote("null, array"));
      } else {
        inner = fmt::format("type: {} has type {}, want {}", formatValue(*fault.found), got,
                            support::quote(json::schemaName(fault.want)));
      }
      break;
    }
    case json::Fault::What::kUndeclared:
      inner = "unexpected additional properties " + quoteList(fault.keys);
      break;
    case json::Fault::What::kMissing:
      inner = "required: missing properties: " + quoteList(fault.keys);
      break;
  }
  // One wrap per schema level, the innermost first.
  std::vector<std::string> levels{"root"};
  std::string pointer;
  for (std::string_view key : fault.path) {
    pointer += "/properties/" + pointerToken(key);
    levels.push_back(pointer);
  }
  if (fault.inItems) levels.push_back(pointer + "/items");
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    inner = fmt::format("validating {}: {}", *level, inner);
  }
  return inner;
}

std::string_view schemaTypeOf(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "boolean";
    case json::Type::kString:
      return "string";
    case json::Type::kArray:
      return "array";
    case json::Type::kObject:
      return "object";
    case json::Type::kNumber: {
      const double d = v.toDouble();
      // The finiteness test is needed because trunc leaves infinity unchanged, which would
      // otherwise make it an "integer".
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
  }
  return "null";
}

std::string formatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";

  // The shortest round-tripping digits, taken from the scientific form
  // "d[.ddd]e±XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));

  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves the bare digits, with the exponent counted from the first one: 12.5
  // is "1.25e+01", so digits "125" and exponent 1.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  {
    std::string_view es = sci.substr(e + 1);
    // from_chars accepts a minus sign but not a plus, so "+06" must lose its sign or exp would
    // stay 0.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }

  std::string out = negative ? "-" : "";
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    // Exponents are padded to at least two digits, as in "1e+06"; three-digit ones are left as
    // they are.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Places the point among the digits. 0.00012 has digits "12" and dp -3, so three zeros follow
  // "0."; 1500 has digits "15" and dp 4, so two zeros are added; 12.5 has dp 2 and is split after
  // "12".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
  return out;
}

std::string formatValue(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kString:
      return v.asString();
    case json::Type::kBool:
      return v.asBool() ? "true" : "false";
    case json::Type::kNumber:
      return formatNumber(v.toDouble());
    case json::Type::kNull:
      // A value can report type null and still be raw; such a value is written out by json::write
      // instead of being shown as "null".
      if (!v.isRaw()) return "null";
      [[fallthrough]];
    default:
      return json::write(v);
  }
}

std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    support::appendQuoted(out, items[i]);
  }
  out += ']';
  return out;
}

}  // namespace lorwick::tools
