// Parameter records of the protocol methods, described as shapes by the one
// record description (support/json_record.h): which keys a "params" object
// may hold and what JSON type each must have. A value "decodes" into a record
// when it is an object (or null, an empty record) and every known member has
// its type or is null; keys match exactly, letter case included, and unknown
// keys are ignored. Also the opaque tool-list cursor.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/json_record.h"

namespace lorwick::protocol::params {

namespace json = support::json;

using Kind = json::Kind;
using Field = json::Field;
using Shape = json::Shape;

// Checks `v` against an object shape. Null is an empty record. Returns a
// description of the first fault ("member \"name\": expected string, got
// number"), or nothing when `v` decodes.
std::optional<std::string> check(const json::Value& v, Shape shape);

// Checks one value against one kind; `path` names it in the description.
std::optional<std::string> checkValue(const json::Value& v, Kind kind, Shape members,
                                      std::string_view path);

// The client capabilities object and the implementation object ("clientInfo").
Shape clientCapabilities();
Shape implementation();

// The tool-list cursor: base64 of the last name returned. decodeCursor fails
// (nullopt) on anything encodeCursor cannot have produced.
std::string encodeCursor(std::string_view lastName);
std::optional<std::string> decodeCursor(std::string_view cursor);

}  // namespace lorwick::protocol::params
