// Checking a JSON value against a tool's input schema. The schema is read
// into the one record description (support/json_record.h), which then does
// the checking by the rules of tool arguments; only the shapes that the tool
// schemas use are understood: an object whose "properties" are of type
// "string", "integer", "number", "boolean", "object" (with properties of its
// own) or "array", or a list of texts (["null","array"] with "items" of type
// "string"); "required"; "additionalProperties": false. Other keywords and
// other types are not checked.
//
// Numbers are judged by their double value, the way the arguments are held
// between reading and decoding: a number is of type "integer" when its double
// has no fractional part (20.0 and 1e19 are integers, 20.5 is a "number").
//
// A fault is reported as the innermost message wrapped once per schema level,
// outermost first: "validating root: validating /properties/tags: validating
// /properties/tags/items: type: 5 has type \"integer\", want \"string\"". At
// one level the checks run in this order and stop at the first fault: the
// value's own type; each declared property that the object holds, in schema
// order (a list's entries in order after the list itself); undeclared keys
// (sorted, so the text is stable); missing required keys (in "required"
// order).
//
// Values inside a type message print in plain form: texts without quotes,
// true/false, numbers in their shortest form (formatNumber), null as "null",
// arrays and objects as compact JSON.
//
// Thread safety: a SchemaCheck is immutable once prepared and may be used by
// any number of threads at once; the free functions are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"

namespace lorwick::tools {

class SchemaCheck {
 public:
  // Prepares `schema` once for any number of checks. Never fails: parts of the
  // schema outside the understood subset are ignored.
  static SchemaCheck prepare(const support::json::Value& schema);

  // The first fault of `instance`, as its full wrapped message ("validating
  // root: ..."), or nothing when the value passes.
  std::optional<std::string> check(const support::json::Value& instance) const;

  struct Node;

 private:
  explicit SchemaCheck(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

// The JSON Schema type name of a value: "null", "boolean", "string", "array",
// "object", and for numbers "integer" or "number" by their double value.
std::string_view schemaTypeOf(const support::json::Value& v);

// The full wrapped message of a fault that the check of arguments found
// ("validating root: ...").
std::string argumentFault(const support::json::Fault& fault);

// A double as the shortest decimal that reads back the same, in fixed
// notation when its decimal exponent is from -4 to 5 and in exponent notation
// ("1e+06", "1.234567e+06", "1e-05") otherwise.
std::string formatNumber(double d);

// A value in plain form, as described above.
std::string formatValue(const support::json::Value& v);

// A list of texts as ["a" "b"]: each quoted with backslash escapes, separated
// by one space, inside square brackets.
std::string quoteList(const std::vector<std::string>& items);

}  // namespace lorwick::tools
