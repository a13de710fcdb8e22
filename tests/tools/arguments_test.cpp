// Argument checking and decoding: the validator's messages and their order,
// the number rules, and what each value type decodes to.
#include "tools/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/json.h"
#include "tools/schema_check.h"

namespace lorwick::tools {
namespace {

// The checked-and-decoded record for `args` (JSON text), or the failure text.
template <class R>
support::Result<R> run(std::string_view args) {
  // Each record type gets its own instance of this template and so its own static, prepared on the
  // first call and reused by later ones.
  static const SchemaCheck kCheck = SchemaCheck::prepare(inputSchema<R>());
  auto v = json::parse(args);
  // Bad JSON in a test gets its own wording, so a typo in a table is not mistaken for a message of
  // the validator.
  if (!v) return std::unexpected(support::Error("test input is not JSON: " + v.error().message()));
  // Both stages run in here: texts starting with "validating" come from the check, those starting
  // with "cannot decode" from filling the record afterwards.
  return parseArguments<R>(kCheck, *v);
}

// Success becomes the marker "<passed>", which equals none of the expected messages, so arguments
// that wrongly pass show up as a plain text mismatch.
template <class R>
std::string failure(std::string_view args) {
  support::Result<R> r = run<R>(args);
  return r ? std::string("<passed>") : r.error().message();
}

TEST(ArgumentCheck, FaultMessages) {
  struct Case {
    // The instances of failure share one signature whatever their record type, so a single table
    // can mix records.
    std::string (*check)(std::string_view);
    const char* args;
    const char* text;
  };
  // One fault is reported per call, and the order is fixed: numbers no double holds and
  // non-objects, then type faults of declared keys, undeclared keys, missing keys, and last the
  // int64 range. So {"Note":"1"} is told about "Note", not about the missing "note". A number that
  // fits a double is shown reformatted, 1234567.5 as 1.2345675e+06, while 1e400 keeps its
  // spelling.
  const std::vector<Case> cases = {
      // Required keys, in "required" order.
      {failure<getNoteIn>, "{}",
       R"(validating "arguments": validating root: required: missing properties: ["note"])"},
      {failure<createIn>, "{}",
       R"(validating "arguments": validating root: required: missing properties: ["title" "markdown"])"},
      {failure<createIn>, R"({"markdown":""})",
       R"(validating "arguments": validating root: required: missing properties: ["title"])"},
      // null is a type fault for texts, not a missing key.
      {failure<getNoteIn>, R"({"note":null})",
       R"(validating "arguments": validating root: validating /properties/note: type: null has type "null", want "string")"},
      {failure<getNoteIn>, R"({"note":12})",
       R"(validating "arguments": validating root: validating /properties/note: type: 12 has type "integer", want "string")"},
      {failure<getNoteIn>, R"({"note":true})",
       R"(validating "arguments": validating root: validating /properties/note: type: true has type "boolean", want "string")"},
      {failure<getNoteIn>, R"({"note":{"a":[1,"x"]}})",
       R"(validating "arguments": validating root: validating /properties/note: type: {"a":[1,"x"]} has type "object", want "string")"},
      {failure<searchIn>, R"({"query":"x","limit":"ten"})",
       R"(validating "arguments": validating root: validating /properties/limit: type: ten has type "string", want "integer")"},
      {failure<searchIn>, R"({"query":"x","limit":20.5})",
       R"(validating "arguments": validating root: validating /properties/limit: type: 20.5 has type "number", want "integer")"},
      {failure<completeIn>, R"({"task":1234567.5,"markdown":"m"})",
       R"(validating "arguments": validating root: validating /properties/task: type: 1.2345675e+06 has type "number", want "integer")"},
      // Lists: the value itself, then each entry against "items".
      {failure<createIn>, R"({"title":"t","markdown":"m","tags":"STA"})",
       R"(validating "arguments": validating root: validating /properties/tags: type: STA has type "string", want one of "null, array")"},
      {failure<createIn>, R"({"title":"t","markdown":"m","tags":["a",5]})",
       R"(validating "arguments": validating root: validating /properties/tags: validating /properties/tags/items: type: 5 has type "integer", want "string")"},
      {failure<updateIn>, R"({"note":"1","markdown":"m","sources":[null]})",
       R"(validating "arguments": validating root: validating /properties/sources: validating /properties/sources/items: type: null has type "null", want "string")"},
      // Undeclared keys: exact, case-sensitive, sorted, before missing keys.
      {failure<searchIn>, R"({"query":"x","Limit":5})",
       R"(validating "arguments": validating root: unexpected additional properties ["Limit"])"},
      {failure<getNoteIn>, R"({"Note":"1"})",
       R"(validating "arguments": validating root: unexpected additional properties ["Note"])"},
      {failure<listIn>, R"({"zeta":1,"alpha":2,"q\"x":3})",
       R"(validating "arguments": validating root: unexpected additional properties ["alpha" "q\"x" "zeta"])"},
      // A declared property's type fault comes before undeclared keys.
      {failure<getNoteIn>, R"({"extra":1,"note":1})",
       R"(validating "arguments": validating root: validating /properties/note: type: 1 has type "integer", want "string")"},
      // Arguments that are not an object.
      {failure<getNoteIn>, R"([1])",
       R"(validating "arguments": unmarshaling arguments: expected a JSON object, got array)"},
      {failure<listIn>, R"("x")",
       R"(validating "arguments": unmarshaling arguments: expected a JSON object, got string)"},
      {failure<listIn>, R"(7)",
       R"(validating "arguments": unmarshaling arguments: expected a JSON object, got number)"},
      {failure<listIn>, R"({"limit":1e400})",
       R"(validating "arguments": unmarshaling arguments: number 1e400 is out of range)"},
      // Integral but outside int64: passes the check, fails decoding.
      {failure<appendIn>, R"({"note":"1","markdown":"m","rev":1e19})",
       R"(cannot decode "rev": number 1e+19 is out of range for a 64-bit integer)"},
      {failure<appendIn>, R"({"note":"1","markdown":"m","rev":-1e19})",
       R"(cannot decode "rev": number -1e+19 is out of range for a 64-bit integer)"},
      // 2^63-1 is held as the double 2^63, which no int64 holds.
      {failure<tasksIn>, R"({"limit":9223372036854775807})",
       R"(cannot decode "limit": number 9.223372036854776e+18 is out of range for a 64-bit integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.check(c.args), c.text);
  }
}

// Arguments are checked whole for numbers no double holds, also inside a
// large member that is otherwise never read (and is kept unread); numbers
// inside strings do not count.
TEST(ArgumentCheck, NumbersOutOfRangeAreFoundAnywhere) {
  std::string zeros;
  // This makes 80,000 bytes of list entries. The trailing comma lets each case put its own last
  // entry straight behind them.
  for (int i = 0; i < 40000; ++i) zeros += "0,";
  // A 1 with 400 zeros is 10^400, far above the largest double of about 1.8e308, so a number can
  // be out of range without any exponent.
  const std::string manyDigits = "1" + std::string(400, '0');
  struct Case {
    std::string args;
    std::string text;
  };
  // The record has no "extra" key, so the first two cases also show that the number check comes
  // before the one for undeclared keys. In the third, -1e-400 merely underflows and 1e308 fits, so
  // the undeclared key is what gets reported.
  const std::vector<Case> cases = {
      {R"({"note":"1","extra":[)" + zeros + "1e400]}",
       R"(validating "arguments": unmarshaling arguments: number 1e400 is out of range)"},
      {R"({"note":"1","extra":{"a":[)" + zeros + manyDigits + "]}}",
       R"(validating "arguments": unmarshaling arguments: number )" + manyDigits +
           " is out of range"},
      {R"({"note":"1","extra":[)" + zeros + R"("1e400",-1e-400,1e308]})",
       R"(validating "arguments": validating root: unexpected additional properties ["extra"])"},
  };
  for (const Case& c : cases) {
    // The trace uses the expected text because the arguments run to more than 80,000 characters.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure<getNoteIn>(c.args), c.text);
  }
}

TEST(ArgumentCheck, IntegersDecodeFromTheirDoubleValue) {
  struct Case {
    const char* limit;
    std::int64_t want;
  };
  // What counts is the value and not the spelling, so 20.0 and 1e2 pass as integers.
  // 9007199254740993 is 2^53+1, halfway between two doubles, and rounds to the even one, 2^53. The
  // int64 minimum is -2^63, a power of two, and survives exactly.
  const std::vector<Case> cases = {
      {"20", 20},
      {"20.0", 20},
      {"-1", -1},
      {"0", 0},
      {"1e2", 100},
      {"-0.0", 0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Beyond 2^53 the nearest double arrives.
      {"9007199254740993", 9007199254740992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The number is spliced in as text so that the parser sees the very spelling under test.
    auto r = run<searchIn>(std::string(R"({"query":"x","limit":)") + c.limit + "}");
    // The check is fatal because the next line reads the record, which exists only on success.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Limit, c.want);
  }
}

// For an update, an absent or null list leaves the field without a value, while [] gives a list
// that is present and empty. Keep the two apart: the tool's schema promises that omitting a list
// keeps the current one and [] removes all entries.
TEST(ArgumentCheck, ListsAndOptionalLists) {
  auto absent = run<updateIn>(R"({"note":"1","markdown":"m"})");
  auto null = run<updateIn>(R"({"note":"1","markdown":"m","tags":null,"sources":null})");
  auto empty = run<updateIn>(R"({"note":"1","markdown":"m","tags":[],"sources":[]})");
  auto given = run<updateIn>(R"({"note":"1","markdown":"m","tags":["b","a"],"sources":["s"]})");
  // All four must have passed before their records are read below.
  ASSERT_TRUE(absent && null && empty && given);
  EXPECT_FALSE(absent->Tags.has_value());
  EXPECT_FALSE(null->Tags.has_value());
  EXPECT_FALSE(null->Sources.has_value());
  ASSERT_TRUE(empty->Tags.has_value());
  EXPECT_TRUE(empty->Tags->empty());
  EXPECT_TRUE(empty->Sources.has_value());
  // Entries keep the order in which they were given; "b" before "a" would expose any sorting.
  EXPECT_EQ(given->Tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(given->Sources, (std::vector<std::string>{"s"}));

  // A new note has nothing to keep, so its lists are plain ones and null simply gives an empty
  // list.
  auto created = run<createIn>(R"({"title":"t","markdown":"m","tags":null,"sources":["x","y"]})");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->Tags.empty());
  EXPECT_EQ(created->Sources, (std::vector<std::string>{"x", "y"}));
}

TEST(ArgumentCheck, EveryMemberLandsInItsField) {
  // The two integers differ, 3 and 9, so a swap of task and source_rev would show.
  auto r = run<completeIn>(
      R"({"task":3,"markdown":" m ","title":"","source_rev":9,"agent_name":"bot"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Task, 3);
  EXPECT_EQ(r->Markdown, " m ");  // texts arrive untrimmed
  EXPECT_EQ(r->Title, "");
  EXPECT_EQ(r->SourceRev, 9);
  EXPECT_EQ(r->AgentName, "bot");

  // Absent, null and empty arguments all give the empty record.
  for (const char* args : {"{}", "null"}) {
    SCOPED_TRACE(args);
    // This record suits the test because none of its keys is required. An omitted limit arrives as
    // 0, so after decoding it looks the same as a limit of 0.
    auto l = run<listIn>(args);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->Status, "");
    EXPECT_EQ(l->Limit, 0);
    EXPECT_EQ(l->Query, "");
  }
}

TEST(FormatNumber, ShortestFormWithExponentOutsideMinus4To5) {
  struct Case {
    double v;
    const char* want;
  };
  // The plain form holds for decimal exponents from -4 to 5: 999999 has exponent 5 and stays,
  // 1000000 has 6 and becomes 1e+06, and 0.00001 has -5 and becomes 1e-05. Digits are not cut to a
  // fixed count, so 1234567 keeps all seven. The exponent has at least two digits, and negative
  // zero keeps its sign.
  const std::vector<Case> cases = {
      {12, "12"},
      {-1, "-1"},
      {20.5, "20.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e19, "1e+19"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {0, "0"},
      {-0.0, "-0"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatNumber(c.v), c.want);
  }
}

// Keys are parted by spaces, not commas, so the result is no JSON array. This is the form in which
// the check's messages list missing and undeclared keys, and escaping keeps a quote or line break
// inside a key from blurring where it ends.
TEST(QuoteList, BracketsAndQuotedKeys) {
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"a"}), R"(["a"])");
  EXPECT_EQ(quoteList({"a", "b\"c", "\n"}), R"(["a" "b\"c" "\n"])");
}

}  // namespace
}  // namespace lorwick::tools
