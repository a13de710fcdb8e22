// The tools' argument records and the one description of each record
// (support/json_record.h) from which its input schema, its check and its
// decoder are all derived, so they can never drift apart. A call's arguments
// go through three steps here: reading (absent or null arguments are an
// empty object; anything but an object is refused), checking against the
// prepared schema, and decoding into the record, keys matched exactly.
//
// Numbers are judged by their double value from reading to decoding: an
// integer member accepts 20.0 (and receives 20) but refuses 20.5; an integral
// value outside the signed 64-bit range passes the check and fails decoding
// with a message of its own (no "validating" prefix).
//
// Thread safety: the field tables are constants; every function here is pure
// and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"
#include "tools/schema_check.h"

namespace lorwick::tools {

namespace json = support::json;

// Each record's description: its members in record order, each with its
// JSON key, its value type (text, integer, list of texts, or a list of texts
// where "not given" differs from empty), whether it is required, and the
// description the agent reads in the schema.
using Fields = std::span<const json::Field>;

struct searchIn {
  std::string Query;
  std::string Scope;
  std::string Tag;
  std::string Trust;
  std::string Sort;
  std::int64_t Limit = 0;
  std::string Format;
  std::int64_t Budget = 0;
  static Fields fields();
};

struct getNoteIn {
  std::string Note;
  static Fields fields();
};

struct revisionsIn {
  std::string Note;
  static Fields fields();
};

struct listIn {
  std::string Status;
  std::int64_t Limit = 0;
  std::string Query;
  static Fields fields();
};

struct createIn {
  std::string Title;
  std::string Markdown;
  std::vector<std::string> Tags;
  std::vector<std::string> Sources;
  std::string Lang;
  std::string AgentName;
  static Fields fields();
};

struct appendIn {
  std::string Note;
  std::string Markdown;
  std::string Anchor;
  std::int64_t Rev = 0;
  static Fields fields();
};

struct updateIn {
  std::string Note;
  std::string Markdown;
  std::string Title;
  std::optional<std::vector<std::string>> Tags;     // nullopt: not given
  std::optional<std::vector<std::string>> Sources;  // nullopt: not given
  std::string Lang;
  std::int64_t Rev = 0;
  std::string AgentName;
  static Fields fields();
};

struct tasksIn {
  std::int64_t Limit = 0;
  static Fields fields();
};

struct completeIn {
  std::int64_t Task = 0;
  std::string Markdown;
  std::string Title;
  std::int64_t SourceRev = 0;
  std::string AgentName;
  static Fields fields();
};

// The input schema: {"type":"object","properties":{...},"required":[...],
// "additionalProperties":false}, "required" left out when no key is required.
// Each property is {"type":...,["items":{"type":"string"},]"description":...}.
json::Value buildSchema(Fields fields);

template <class R>
json::Value inputSchema() {
  return buildSchema(R::fields());
}

// Reads the "arguments" value of a call: JSON null (also for an absent
// member) becomes an empty object; any other non-object is refused with
// "validating \"arguments\": unmarshaling arguments: ...", and so is a number
// too large for a double. On success the result points at `arguments` or at a
// static empty object.
support::Result<const json::Value*> readArguments(const json::Value& arguments);

// Runs the prepared schema check; a fault comes back with the
// "validating \"arguments\": " prefix.
support::Status checkArguments(const SchemaCheck& schema, const json::Value& object);

// Decoders of one member value (present in the object). Each fails with
// "cannot decode \"<key>\": ..." on a value it cannot hold.
support::Status decodeMember(std::string_view key, const json::Value& v, std::string& out);
support::Status decodeMember(std::string_view key, const json::Value& v, std::int64_t& out);
support::Status decodeMember(std::string_view key, const json::Value& v,
                             std::vector<std::string>& out);
support::Status decodeMember(std::string_view key, const json::Value& v,
                             std::optional<std::vector<std::string>>& out);

// Decodes a checked arguments object into the record at `record`, described
// by `fields`. Keys match exactly; absent keys leave their members empty.
support::Status decodeInto(const json::Value& object, Fields fields, void* record);

template <class R>
support::Result<R> decodeArguments(const json::Value& object) {
  R record;
  if (support::Status st = decodeInto(object, R::fields(), &record); !st) {
    return std::unexpected(st.error());
  }
  return record;
}

// All three steps: read, check, decode.
template <class R>
support::Result<R> parseArguments(const SchemaCheck& schema, const json::Value& arguments) {
  support::Result<const json::Value*> object = readArguments(arguments);
  if (!object) return std::unexpected(object.error());
  if (support::Status st = checkArguments(schema, **object); !st) {
    return std::unexpected(st.error());
  }
  return decodeArguments<R>(**object);
}

}  // namespace lorwick::tools
