/*
 * Describes the arguments of each tool and turns a call's JSON into a typed record. Every record
 * has a fields() table binding JSON keys to members; buildSchema walks it to produce the schema,
 * and decodeInto walks it to fill the record. A call passes through readArguments, checkArguments
 * and decodeInto in that order, and the first failure ends it with an error message. decodeInto
 * writes through an untyped pointer, so the table and the record it is given must belong together.
 */
#include "tools/arguments.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <utility>

namespace lorwick::tools {

namespace {

constexpr std::string_view kNoteRef = "note id, id-slug, or a /n/... URL";

using json::field;

// The first number too large for a double anywhere inside `v`, as written.
std::optional<std::string> hugeNumber(const json::Value& v) {
  // The length shortcut spares ordinary numbers a conversion. DBL_MAX has 309 digits, so a plain
  // token under 300 characters is in range, whereas a short one such as 1e400 has an exponent and
  // must be converted.
  return json::findNumber(v, [](std::string_view token) {
    // Without an exponent, fewer digits than DBL_MAX has cannot reach it.
    if (token.size() < 300 && token.find_first_of("eE") == std::string_view::npos) return false;
    return !std::isfinite(json::Value(json::Number{std::string(token)}).toDouble());
  });
}

// Returns std::unexpected rather than a Status, so that each decoder can return it directly as its
// own failure.
std::unexpected<support::Error> wrongType(std::string_view key, std::string_view want,
                                          const json::Value& v) {
  return support::fail(
      fmt::format("cannot decode \"{}\": want {}, got {}", key, want, schemaTypeOf(v)));
}

// The caller must have established that v is an array. On a non-string element the entries before
// it stay in out, so a caller that needs out untouched on failure has to pass a temporary.
support::Status decodeStrings(std::string_view key, const json::Value& v,
                              std::vector<std::string>& out) {
  out.clear();
  for (const json::Value& e : v.asArray()) {
    if (!e.isString()) return wrongType(key, "a list of strings", e);
    out.push_back(e.asString());
  }
  return {};
}

}  // namespace

Fields searchIn::fields() {
  // The table must be static: Fields is a span that owns nothing, and it would dangle if the array
  // ended with the call. The same holds for the other fields() methods.
  static constexpr std::array<json::Field, 8> kFields{{
      field<&searchIn::Query>("query", true,
                              "keywords to look for (required); Chinese and English both work"),
      field<&searchIn::Scope>(
          "scope", false,
          "public (default, no key needed) | mine | all -- mine and all require an API key"),
      field<&searchIn::Tag>("tag", false, "only notes carrying this exact tag, e.g. STA"),
      field<&searchIn::Trust>("trust", false,
                              "only notes at this trust level: ai | verified | proven"),
      field<&searchIn::Sort>("sort", false, "relevance (default) | recent | rating | views"),
      field<&searchIn::Limit>("limit", false, "maximum number of hits (default 10, max 100)"),
      field<&searchIn::Format>("format", false,
                               "md (default) = prompt-ready digest, json = raw payload"),
      field<&searchIn::Budget>("budget", false,
                               "with format=md, the character budget (default 6000)"),
  }};
  return kFields;
}

Fields getNoteIn::fields() {
  static constexpr std::array<json::Field, 1> kFields{{
      field<&getNoteIn::Note>("note", true, kNoteRef),
  }};
  return kFields;
}

Fields revisionsIn::fields() {
  static constexpr std::array<json::Field, 1> kFields{{
      field<&revisionsIn::Note>("note", true, kNoteRef),
  }};
  return kFields;
}

Fields listIn::fields() {
  // An omitted status decodes as an empty string, not as "draft", so whoever uses the record has
  // to treat empty as the default.
  static constexpr std::array<json::Field, 3> kFields{{
      field<&listIn::Status>("status", false, "draft | published | all (default draft)"),
      field<&listIn::Limit>("limit", false, "maximum rows (default 20, max 100)"),
      field<&listIn::Query>("query", false, "filter titles by this substring"),
  }};
  return kFields;
}

Fields createIn::fields() {
  // Tags and Sources are plain vectors, so an omitted key, null and [] all end as an empty list; a
  // new note has no earlier list to keep.
  static constexpr std::array<json::Field, 6> kFields{{
      field<&createIn::Title>("title", true, "note title (required)"),
      field<&createIn::Markdown>("markdown", true, "the body, sectioned with ## headings"),
      field<&createIn::Tags>("tags", false, "short tags, e.g. [\"STA\",\"timing\"]"),
      field<&createIn::Sources>("sources", false, "URLs or references you drew on"),
      field<&createIn::Lang>(
          "lang", false,
          "language of the note as a BCP-47 tag, e.g. en, zh-Hans, fr. Omit to use the account's "
          "interface language"),
      field<&createIn::AgentName>("agent_name", false,
                                  "your own name, so the human sees who wrote it"),
  }};
  return kFields;
}

Fields appendIn::fields() {
  // Rev stays 0 when omitted, so an explicit 0 cannot be told apart from a missing revision.
  static constexpr std::array<json::Field, 4> kFields{{
      field<&appendIn::Note>("note", true, kNoteRef),
      field<&appendIn::Markdown>("markdown", true, "the text to add"),
      field<&appendIn::Anchor>(
          "anchor", false,
          "append under this existing heading, e.g. \"## Pitfalls\"; omit to append at the end"),
      field<&appendIn::Rev>("rev", false,
                            "revision you read; omit and the current one is fetched for you"),
  }};
  return kFields;
}

Fields updateIn::fields() {
  // Tags and Sources are optional here because omission and [] mean different things: an omitted
  // key or null leaves nullopt, while [] gives a present, empty list. Title and Lang have no such
  // distinction, since an omitted one and "" both decode as an empty string.
  static constexpr std::array<json::Field, 8> kFields{{
      field<&updateIn::Note>("note", true, kNoteRef),
      field<&updateIn::Markdown>("markdown", true, "the complete new body"),
      field<&updateIn::Title>("title", false, "new title (omit to keep the current one)"),
      field<&updateIn::Tags>(
          "tags", false, "new tag list (omit to keep the current one, pass [] to remove them all)"),
      field<&updateIn::Sources>(
          "sources", false,
          "citations and files you drew on (omit to keep the current one, pass [] to remove them "
          "all)"),
      field<&updateIn::Lang>("lang", false,
                             "language of the note as a BCP-47 tag (omit to keep the current one)"),
      field<&updateIn::Rev>("rev", false, "revision you started from; omit to use the current one"),
      field<&updateIn::AgentName>("agent_name", false, "your own name"),
  }};
  return kFields;
}

Fields tasksIn::fields() {
  static constexpr std::array<json::Field, 1> kFields{{
      field<&tasksIn::Limit>("limit", false, "maximum tasks to list (default 20)"),
  }};
  return kFields;
}

Fields completeIn::fields() {
  // Task is a 64-bit integer, so 42 and 42.0 decode to the same id, but the string "42" is
  // refused.
  static constexpr std::array<json::Field, 5> kFields{{
      field<&completeIn::Task>("task", true, "the id from list_translation_tasks"),
      field<&completeIn::Markdown>("markdown", true,
                                   "the translated body, Markdown, same structure as the original"),
      field<&completeIn::Title>("title", false,
                                "translated title (omit to keep the original title)"),
      field<&completeIn::SourceRev>(
          "source_rev", false,
          "the original's revision you translated from (default: its current one)"),
      field<&completeIn::AgentName>("agent_name", false,
                                    "your own name, so the human sees who translated it"),
  }};
  return kFields;
}

json::Value buildSchema(Fields fields) {
  json::Value properties = json::Value::object();
  json::Array required;
  for (const json::Field& f : fields) {
    json::Value prop = json::Value::object();
    // Both list kinds also admit null, matching the decodeMember overloads that read null as an
    // empty or absent list. The other kinds get the single type that schemaName reports.
    if (f.kind == json::Kind::kStringList || f.kind == json::Kind::kOptionalStringList) {
      prop.set("type", json::Array{json::Value("null"), json::Value("array")});
      json::Value items = json::Value::object();
      items.set("type", "string");
      prop.set("items", std::move(items));
    } else {
      prop.set("type", std::string(json::schemaName(f.kind)));
    }
    prop.set("description", f.description);
    properties.set(std::string(f.key), std::move(prop));
    // Collected during the same walk, so the required keys appear in table order.
    if (f.required) required.emplace_back(f.key);
  }
  json::Value schema = json::Value::object();
  schema.set("type", "object");
  schema.set("properties", std::move(properties));
  if (!required.empty()) schema.set("required", std::move(required));
  // Makes a misspelled key a fault in the schema check. decodeInto could not notice one, because
  // it only looks up the keys it knows.
  schema.set("additionalProperties", false);
  return schema;
}

support::Result<const json::Value*> readArguments(const json::Value& arguments) {
  // Static because its address is returned; the object is const and can be shared by concurrent
  // calls.
  static const json::Value kEmpty = json::Value::object();
  constexpr std::string_view kPrefix = "validating \"arguments\": unmarshaling arguments: ";
  // A null that is held raw does not take this shortcut and goes on to the object test below.
  if (arguments.isNull() && !arguments.isRaw()) return &kEmpty;
  if (!arguments.isObject()) {
    return support::fail(
        fmt::format("{}expected a JSON object, got {}", kPrefix, json::typeName(arguments.type())));
  }
  // Searches nested values too, and runs before the schema check so that an overflowing number is
  // reported as written.
  if (std::optional<std::string> h = hugeNumber(arguments)) {
    return support::fail(fmt::format("{}number {} is out of range", kPrefix, *h));
  }
  // The result borrows the caller's value, which must stay alive until decoding is finished.
  return &arguments;
}

support::Status checkArguments(const SchemaCheck& schema, const json::Value& object) {
  if (std::optional<std::string> fault = schema.check(object)) {
    return support::fail("validating \"arguments\": " + *fault);
  }
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v, std::string& out) {
  // Null is refused here, unlike for lists: an optional text is left out by omitting its key.
  if (!v.isString()) return wrongType(key, "a string", v);
  out = v.asString();
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v, std::int64_t& out) {
  if (!v.isNumber()) return wrongType(key, "an integer", v);
  // Arguments are held as doubles: 20.0 arrives as 20, and integers beyond
  // 2^53 arrive rounded to the nearest double.
  const double d = v.toDouble();
  // The finiteness test is needed because truncating infinity gives infinity again, which would
  // pass as a whole number. 20.5 truncates to 20, differs, and is refused.
  if (!std::isfinite(d) || std::trunc(d) != d) return wrongType(key, "an integer", v);
  // [-2^63, 2^63) is exactly the range of doubles that convert without
  // overflow; 2^63 - 1 itself rounds up to 2^63 and is refused.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds are uneven on purpose: -2^63 is the smallest std::int64_t and is accepted, while
  // 2^63 is one above the largest.
  if (d < -kLimit || d >= kLimit) {
    return support::fail(
        fmt::format("cannot decode \"{}\": number {} is out of range for a 64-bit integer", key,
                    formatNumber(d)));
  }
  // Relies on the range test above, since converting an out-of-range double to an integer is
  // undefined behaviour.
  out = static_cast<std::int64_t>(d);
  return {};
}

support::Status decodeMember(std::string_view key, const json::Value& v,
                             std::vector<std::string>& out) {
  // Clearing makes null give the same result as [], whatever out held before.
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
  // Decoding into a local list leaves out unchanged if an element is not a string; the plain
  // vector overload writes straight into its target.
  std::vector<std::string> list;
  if (support::Status st = decodeStrings(key, v, list); !st) return st;
  // An empty array still makes out hold a value, which is how "remove them all" differs from "not
  // given".
  out = std::move(list);
  return {};
}

// Goes by table order, not by the order of keys in the object, so with several bad values the
// first in the table is reported. Members decoded before a failure keep their new values;
// decodeArguments then discards the whole record.
support::Status decodeInto(const json::Value& object, Fields fields, void* record) {
  for (const json::Field& f : fields) {
    const json::Value* v = object.find(f.key);
    // The member keeps what the record was constructed with: 0, an empty string or list, or
    // nullopt. A missing required key is not reported here; that is left to the schema check.
    if (v == nullptr) continue;
    void* m = f.access->member(record);
    support::Status st;
    // The kind is the only guide to what m points at, and static_cast from void* checks nothing. A
    // new kind needs a case whose cast names exactly the member's type.
    switch (f.kind) {
      case json::Kind::kString:
        st = decodeMember(f.key, *v, *static_cast<std::string*>(m));
        break;
      case json::Kind::kInteger:
        st = decodeMember(f.key, *v, *static_cast<std::int64_t*>(m));
        break;
      case json::Kind::kStringList:
        st = decodeMember(f.key, *v, *static_cast<std::vector<std::string>*>(m));
        break;
      case json::Kind::kOptionalStringList:
        st = decodeMember(f.key, *v, *static_cast<std::optional<std::vector<std::string>>*>(m));
        break;
      // A kind without a case becomes an error instead of a write through a wrongly typed pointer.
      default:
        st = support::fail(fmt::format("cannot decode \"{}\": no argument holds a {}", f.key,
                                       json::schemaName(f.kind)));
        break;
    }
    if (!st) return st;
  }
  return {};
}

}  // namespace lorwick::tools
