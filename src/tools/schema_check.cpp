/*
 * Compiles a JSON schema into a tree of nodes and walks a value along that tree to find its first
 * fault. prepare calls build, which recurses through properties and items; check then runs
 * checkNode from the root, and each level that sees a fault below it wraps the message with its
 * own name on the way back up. The tree is not changed after it is built, so checks share it
 * without locking. The formatting functions at the end produce the value and key texts that the
 * fault messages contain.
 */
#include "tools/schema_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "support/text.h"

namespace lorwick::tools {

namespace json = support::json;

// One schema level. A node with only its name set accepts every value, which is how schema parts
// that are not understood end up imposing nothing.
struct SchemaCheck::Node {
  std::string name;                // "root", or the JSON Pointer of this schema
  std::vector<std::string> types;  // empty: any type
  // A vector keeps the schema's own order, which decides the fault reported first when several
  // properties are wrong.
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> properties;
  std::shared_ptr<const Node> items;
  std::vector<std::string> required;
  bool closed = false;  // "additionalProperties": false
};

namespace {

using Node = SchemaCheck::Node;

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

// Name and pointer differ only at the top, where the name is "root" and the pointer is empty;
// child names therefore start at "/properties/..." without a "root" prefix. A schema that is not
// an object yields a node without constraints.
std::shared_ptr<const Node> build(const json::Value& schema, std::string name,
                                  const std::string& pointer) {
  auto node = std::make_shared<Node>();
  node->name = std::move(name);
  if (!schema.isObject()) return node;

  if (const json::Value* t = schema.find("type")) {
    if (t->isString()) {
      node->types.push_back(t->asString());
    } else if (t->isArray()) {
      for (const json::Value& e : t->asArray()) {
        if (e.isString()) node->types.push_back(e.asString());
      }
    }
  }
  if (const json::Value* props = schema.find("properties"); props && props->isObject()) {
    for (const auto& [key, sub] : props->asObject()) {
      std::string p = pointer + "/properties/" + pointerToken(key);
      node->properties.emplace_back(key, build(sub, p, p));
    }
  }
  if (const json::Value* items = schema.find("items"); items && items->isObject()) {
    std::string p = pointer + "/items";
    node->items = build(*items, p, p);
  }
  if (const json::Value* req = schema.find("required"); req && req->isArray()) {
    for (const json::Value& e : req->asArray()) {
      if (e.isString()) node->required.push_back(e.asString());
    }
  }
  // Only a boolean is taken into account. If the keyword holds a schema object, or is absent, the
  // node stays open to undeclared keys.
  if (const json::Value* ap = schema.find("additionalProperties"); ap && ap->isBool()) {
    node->closed = !ap->asBool();
  }
  return node;
}

// "number" has its own case because schemaTypeOf calls 20.0 an "integer"; comparing names alone
// would reject whole numbers where any number is allowed.
bool typeMatches(std::string_view want, const json::Value& v) {
  if (want == "number") return v.isNumber();
  return schemaTypeOf(v) == want;
}

std::string wrap(const Node& node, std::string_view inner) {
  return fmt::format("validating {}: {}", node.name, inner);
}

// Returns nothing when the value passes. For {"limit": 20.5} with limit declared as integer, the
// inner call reports the type fault under "/properties/limit" and the outer call puts "validating
// root: " in front of it.
std::optional<std::string> checkNode(const Node& node, const json::Value& v) {
  if (!node.types.empty() &&
      std::none_of(node.types.begin(), node.types.end(),
                   [&](const std::string& t) { return typeMatches(t, v); })) {
    std::string got = support::quote(schemaTypeOf(v));
    if (node.types.size() == 1) {
      return wrap(node, fmt::format("type: {} has type {}, want {}", formatValue(v), got,
                                    support::quote(node.types.front())));
    }
    // The allowed names are joined first and quoted as one text, giving want one of "null, array"
    // rather than two quoted names.
    std::string wanted;
    for (const std::string& t : node.types) {
      if (!wanted.empty()) wanted += ", ";
      wanted += t;
    }
    return wrap(node, fmt::format("type: {} has type {}, want one of {}", formatValue(v), got,
                                  support::quote(wanted)));
  }

  if (v.isArray() && node.items) {
    for (const json::Value& e : v.asArray()) {
      if (auto fault = checkNode(*node.items, e)) return wrap(node, *fault);
    }
  }

  // Reached by values whose type is allowed but which have no members, such as null under a list
  // of types; the property and key rules below do not apply to them.
  if (!v.isObject()) return std::nullopt;
  const json::Object& obj = v.asObject();

  for (const auto& [key, sub] : node.properties) {
    // An absent property is no fault here; only the "required" list further down can demand it.
    if (const json::Value* member = v.find(key)) {
      if (auto fault = checkNode(*sub, *member)) return wrap(node, *fault);
    }
  }

  if (node.closed) {
    std::vector<std::string> extra;
    for (const auto& [key, value] : obj) {
      bool declared = std::any_of(node.properties.begin(), node.properties.end(),
                                  [&](const auto& p) { return p.first == key; });
      if (!declared) extra.push_back(key);
    }
    if (!extra.empty()) {
      // Sorting must come before unique, which removes only neighbouring duplicates; a key held
      // twice is then named once.
      std::sort(extra.begin(), extra.end());
      extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
      return wrap(node, "unexpected additional properties " + quoteList(extra));
    }
  }

  // All missing keys are gathered before reporting, so one message names them together.
  std::vector<std::string> missing;
  for (const std::string& key : node.required) {
    if (v.find(key) == nullptr) missing.push_back(key);
  }
  if (!missing.empty()) return wrap(node, "required: missing properties: " + quoteList(missing));
  return std::nullopt;
}

}  // namespace

SchemaCheck SchemaCheck::prepare(const json::Value& schema) {
  return SchemaCheck(build(schema, "root", ""));
}

std::optional<std::string> SchemaCheck::check(const json::Value& instance) const {
  return checkNode(*root_, instance);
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
