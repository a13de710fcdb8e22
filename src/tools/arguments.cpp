/*
 * Holds one static field table per tool argument record and the code that works from those tables
 * in both directions. buildSchema turns a table into the JSON schema an agent sees; for a call,
 * readArguments, checkArguments and then one decodeMember overload per present key fill the
 * record. The member's C++ type selects both the schema type and the overload, so changing a
 * member's type changes both. The order of the steps matters: range faults are reported before
 * schema faults, and the decoders still test types themselves. No state changes between calls.
 */
#include "tools/arguments.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

namespace lorwick::tools {

namespace {

constexpr std::string_view kNoteRef = "note id, id-slug, or a /n/... URL";

// The span only points into `a`, so the array must outlive each use of the result. Every fields()
// method therefore passes a function-local static, which is built on the first call and kept until
// exit.
template <class R, std::size_t N>
std::span<const Field<R>> table(const std::array<Field<R>, N>& a) {
  return {a.data(), a.size()};
}

// The first number too large for a double anywhere inside `v`, as written.
std::optional<std::string> hugeNumber(const json::Value& v) {
  // The predicate sees the number as written: "1e999" has an exponent and goes on to the
  // conversion, while a plain "42" is passed over by the length test without one.
  return json::findNumber(v, [](std::string_view token) {
    // Without an exponent, fewer digits than DBL_MAX has cannot reach it.
    if (token.size() < 300 && token.find_first_of("eE") == std::string_view::npos) return false;
    return !std::isfinite(json::Value(json::Number{std::string(token)}).toDouble());
  });
}

// The "got" part describes `v`, which for a list fault is the offending element and not the list:
// a number inside "tags" is reported as that number's type.
std::unexpected<support::Error> wrongType(std::string_view key, std::string_view want,
                                          const json::Value& v) {
  return support::fail(
      fmt::format("cannot decode \"{}\": want {}, got {}", key, want, schemaTypeOf(v)));
}

support::Status decodeStrings(std::string_view key, const json::Value& v,
                              std::vector<std::string>& out) {
  // The caller has already made sure that `v` is an array. After a failure `out` holds the
  // elements before the bad one, so it must not be used then.
  out.clear();
  for (const json::Value& e : v.asArray()) {
    if (!e.isString()) return wrongType(key, "a list of strings", e);
    out.push_back(e.asString());
  }
  return {};
}

}  // namespace

// Defaults named in the descriptions are text for the agent and are not applied here: an omitted
// "limit" reaches the handler as 0 and an omitted "scope" as "". Decoding follows table order, so
// when several members cannot be decoded the first one listed is reported.
std::span<const Field<searchIn>> searchIn::fields() {
  static const std::array<Field<searchIn>, 8> kFields{{
      {"query", &searchIn::Query, true,
       "keywords to look for (required); Chinese and English both work"},
      {"scope", &searchIn::Scope, false,
       "public (default, no key needed) | mine | all -- mine and all require an API key"},
      {"tag", &searchIn::Tag, false, "only notes carrying this exact tag, e.g. STA"},
      {"trust", &searchIn::Trust, false, "only notes at this trust level: ai | verified | proven"},
      {"sort", &searchIn::Sort, false, "relevance (default) | recent | rating | views"},
      {"limit", &searchIn::Limit, false, "maximum number of hits (default 10, max 100)"},
      {"format", &searchIn::Format, false,
       "md (default) = prompt-ready digest, json = raw payload"},
      {"budget", &searchIn::Budget, false, "with format=md, the character budget (default 6000)"},
  }};
  return table(kFields);
}

std::span<const Field<getNoteIn>> getNoteIn::fields() {
  static const std::array<Field<getNoteIn>, 1> kFields{{
      {"note", &getNoteIn::Note, true, kNoteRef},
  }};
  return table(kFields);
}

std::span<const Field<revisionsIn>> revisionsIn::fields() {
  static const std::array<Field<revisionsIn>, 1> kFields{{
      {"note", &revisionsIn::Note, true, kNoteRef},
  }};
  return table(kFields);
}

std::span<const Field<listIn>> listIn::fields() {
  static const std::array<Field<listIn>, 3> kFields{{
      {"status", &listIn::Status, false, "draft | published | all (default draft)"},
      {"limit", &listIn::Limit, false, "maximum rows (default 20, max 100)"},
      {"query", &listIn::Query, false, "filter titles by this substring"},
  }};
  return table(kFields);
}

// Tags and Sources are plain lists here, so an absent key, null and [] all decode to the same
// empty list; a new note has no earlier list to keep.
std::span<const Field<createIn>> createIn::fields() {
  static const std::array<Field<createIn>, 6> kFields{{
      {"title", &createIn::Title, true, "note title (required)"},
      {"markdown", &createIn::Markdown, true, "the body, sectioned with ## headings"},
      {"tags", &createIn::Tags, false, "short tags, e.g. [\"STA\",\"timing\"]"},
      {"sources", &createIn::Sources, false, "URLs or references you drew on"},
      {"lang", &createIn::Lang, false,
       "language of the note as a BCP-47 tag, e.g. en, zh-Hans, fr. Omit to use the account's "
       "interface language"},
      {"agent_name", &createIn::AgentName, false, "your own name, so the human sees who wrote it"},
  }};
  return table(kFields);
}

// Rev is a plain integer, so an omitted "rev" and an explicit 0 look the same to the handler.
std::span<const Field<appendIn>> appendIn::fields() {
  static const std::array<Field<appendIn>, 4> kFields{{
      {"note", &appendIn::Note, true, kNoteRef},
      {"markdown", &appendIn::Markdown, true, "the text to add"},
      {"anchor", &appendIn::Anchor, false,
       "append under this existing heading, e.g. \"## Pitfalls\"; omit to append at the end"},
      {"rev", &appendIn::Rev, false,
       "revision you read; omit and the current one is fetched for you"},
  }};
  return table(kFields);
}

// Only Tags and Sources can tell "omitted" from "empty": [] gives an engaged empty list, and an
// absent key gives nullopt. For "title" and "lang" an empty string is the same as leaving the key
// out.
std::span<const Field<updateIn>> updateIn::fields() {
  static const std::array<Field<updateIn>, 8> kFields{{
      {"note", &updateIn::Note, true, kNoteRef},
      {"markdown", &updateIn::Markdown, true, "the complete new body"},
      {"title", &updateIn::Title, false, "new title (omit to keep the current one)"},
      {"tags", &updateIn::Tags, false,
       "new tag list (omit to keep the current one, pass [] to remove them all)"},
      {"sources", &updateIn::Sources, false,
       "citations and files you drew on (omit to keep the current one, pass [] to remove them "
       "all)"},
      {"lang", &updateIn::Lang, false,
       "language of the note as a BCP-47 tag (omit to keep the current one)"},
      {"rev", &updateIn::Rev, false, "revision you started from; omit to use the current one"},
      {"agent_name", &updateIn::AgentName, false, "your own name"},
  }};
  return table(kFields);
}

// No key is required, so the schema has no "required" entry and a call without arguments yields a
// record whose Limit is 0.
std::span<const Field<tasksIn>> tasksIn::fields() {
  static const std::array<Field<tasksIn>, 1> kFields{{
      {"limit", &tasksIn::Limit, false, "maximum tasks to list (default 20)"},
  }};
  return table(kFields);
}

std::span<const Field<completeIn>> completeIn::fields() {
  static const std::array<Field<completeIn>, 5> kFields{{
      {"task", &completeIn::Task, true, "the id from list_translation_tasks"},
      {"markdown", &completeIn::Markdown, true,
       "the translated body, Markdown, same structure as the original"},
      {"title", &completeIn::Title, false, "translated title (omit to keep the original title)"},
      {"source_rev", &completeIn::SourceRev, false,
       "the original's revision you translated from (default: its current one)"},
      {"agent_name", &completeIn::AgentName, false,
       "your own name, so the human sees who translated it"},
  }};
  return table(kFields);
}

json::Value buildSchema(std::span<const FieldInfo> fields) {
  json::Value properties = json::Value::object();
  json::Array required;
  for (const FieldInfo& f : fields) {
    json::Value prop = json::Value::object();
    // Both list kinds have the same schema, since they accept the same JSON; they differ only in
    // what decodeMember makes of null and of an absent key.
    if (f.kind == ValueKind::kList || f.kind == ValueKind::kOptionalList) {
      prop.set("type", json::Array{json::Value("null"), json::Value("array")});
      json::Value items = json::Value::object();
      items.set("type", "string");
      prop.set("items", std::move(items));
    } else {
      // Any kind that is neither a list nor text becomes "integer", so a new ValueKind needs its
      // own branch here.
      prop.set("type", f.kind == ValueKind::kText ? "string" : "integer");
    }
    prop.set("description", f.description);
    properties.set(std::string(f.key), std::move(prop));
    if (f.required) required.emplace_back(f.key);
  }
  json::Value schema = json::Value::object();
  schema.set("type", "object");
  schema.set("properties", std::move(properties));
  if (!required.empty()) schema.set("required", std::move(required));
  // decodeArguments looks up only the keys in the table and would pass over a misspelled one in
  // silence; this entry declares such keys not allowed.
  schema.set("additionalProperties", false);
  return schema;
}

support::Result<const json::Value*> readArguments(const json::Value& arguments) {
  // Static because the function returns a pointer to it, which has to stay valid after the return.
  static const json::Value kEmpty = json::Value::object();
  constexpr std::string_view kPrefix = "validating \"arguments\": unmarshaling arguments: ";
  if (arguments.isNull() && !arguments.isRaw()) return &kEmpty;
  if (!arguments.isObject()) {
    return support::fail(
        fmt::format("{}expected a JSON object, got {}", kPrefix, json::typeName(arguments.type())));
  }
  // The search covers the whole object, unknown keys and nested values included, and it comes
  // before the schema check, so an oversized number is reported ahead of any schema fault.
  if (std::optional<std::string> h = hugeNumber(arguments)) {
    return support::fail(fmt::format("{}number {} is out of range", kPrefix, *h));
  }
  return &arguments;
}

support::Status checkArguments(const SchemaCheck& schema, const json::Value& object) {
  if (std::optional<std::string> fault = schema.check(object)) {
    return support::fail("validating \"arguments\": " + *fault);
  }
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v, std::string& out) {
  if (!v.isString()) return wrongType(key, "a string", v);
  out = v.asString();
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v, std::int64_t& out) {
  if (!v.isNumber()) return wrongType(key, "an integer", v);
  // Arguments are held as doubles: 20.0 arrives as 20, and integers beyond
  // 2^53 arrive rounded to the nearest double.
  const double d = v.toDouble();
  // The finiteness test is needed on its own because trunc(infinity) equals infinity. 20.5 fails
  // the second test, as trunc gives 20.
  if (!std::isfinite(d) || std::trunc(d) != d) return wrongType(key, "an integer", v);
  // [-2^63, 2^63) is exactly the range of doubles that convert without
  // overflow; 2^63 - 1 itself rounds up to 2^63 and is refused.
  constexpr double kLimit = 9223372036854775808.0;
  if (d < -kLimit || d >= kLimit) {
    return support::fail(
        fmt::format("cannot decode \"{}\": number {} is out of range for a 64-bit integer", key,
                    formatNumber(d)));
  }
  // The cast is exact here because `d` is whole and within range. Converting an out-of-range
  // double is undefined behaviour, so both tests above must stay ahead of it.
  out = static_cast<std::int64_t>(d);
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v,
                             std::vector<std::string>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return wrongType(key, "a list of strings", v);
  return decodeStrings(key, v, out);
}

support::Status decodeMember(std::string_view key, const json::Value& v,
                             std::optional<std::vector<std::string>>& out) {
  if (v.isNull()) {
    out.reset();
    return {};
  }
  if (!v.isArray()) return wrongType(key, "a list of strings", v);
  // Decoding into a local list leaves `out` untouched when an element is refused. An empty array
  // still engages `out`, which is how a request to remove all entries differs from null.
  std::vector<std::string> list;
  if (support::Status st = decodeStrings(key, v, list); !st) return st;
  out = std::move(list);
  return {};
}

}  // namespace lorwick::tools
