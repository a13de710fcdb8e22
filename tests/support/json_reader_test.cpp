// The reader's own steps, as its users take them: the number grammar,
// tokens copied as written, the rest of a container stepped over, and a
// value read a second time from a mark.
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lorwick::support::json {
namespace {

// The whole text has to be one number: "1 " and "1,2" start with a good token and still fail for
// what follows it. Size is no bar, since the last case is 401 nines, more than a double can hold,
// and is still a token.
TEST(JsonNumberGrammar, TellsWholeTokensFromEverythingElse) {
  struct Case {
    std::string text;
    bool token;
  };
  const std::vector<Case> cases = {
      {"0", true},
      {"-0", true},
      {"7", true},
      {"-12.50", true},
      {"1e5", true},
      {"1E+5", true},
      {"2.5e-3", true},
      {"", false},
      {"-", false},
      {"+1", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"1 ", false},
      {" 1", false},
      {"1,2", false},
      {"--1", false},
      {"1.2.3", false},
      {"9" + std::string(400, '9'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNumberToken(c.text), c.token);
  }
}

TEST(JsonReader, CopiesTokensAsWrittenAndStepsOverTheRest) {
  const std::string text =
      R"( {"k\u0041" : "a\"b\u00e9", "n" : -1.5e3, "rest" : [1, {"x": [2]}, "]"], "z": 0} )";
  Reader r(text);
  ASSERT_EQ(r.peek(), Reader::Kind::kObject);
  ASSERT_TRUE(r.beginObject());
  // Every step below writes its result into this one view, so each result is checked before the
  // next step replaces it.
  std::string_view token;
  ASSERT_TRUE(r.nextRawKey(token));
  EXPECT_EQ(token, R"("k\u0041")");
  ASSERT_EQ(r.peek(), Reader::Kind::kString);
  ASSERT_TRUE(r.readRawString(token));
  EXPECT_EQ(token, R"("a\"b\u00e9")");
  ASSERT_TRUE(r.nextKey(token));
  EXPECT_EQ(token, "n");
  ASSERT_EQ(r.peek(), Reader::Kind::kNumber);
  ASSERT_TRUE(r.readNumber(token));
  EXPECT_EQ(token, "-1.5e3");
  ASSERT_TRUE(r.nextKey(token));
  EXPECT_EQ(token, "rest");
  ASSERT_EQ(r.peek(), Reader::Kind::kArray);
  ASSERT_TRUE(r.beginArray());
  ASSERT_TRUE(r.nextElement());
  ASSERT_EQ(r.peek(), Reader::Kind::kNumber);
  ASSERT_TRUE(r.readNumber(token));
  // Two containers are open here, the outer object and the "rest" array, of which only the element
  // 1 has been read.
  EXPECT_EQ(r.depth(), 2);
  // The rest of the array, nested containers and a bracket in a string
  // included, is checked and stepped over.
  ASSERT_TRUE(r.skipRest());
  EXPECT_EQ(r.depth(), 1);
  // The reader stands just past the array's closing bracket with the comma still unread, which the
  // following nextKey() takes.
  EXPECT_EQ(text.substr(r.offset(), 6), R"(, "z":)");
  ASSERT_TRUE(r.nextKey(token));
  EXPECT_EQ(token, "z");
  ASSERT_TRUE(r.skip());
  // False can mean the object's end or a fault, so failed() is asked next to tell them apart.
  EXPECT_FALSE(r.nextKey(token));
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, ReadsAValueAgainFromAMark) {
  const std::string text = R"([{"a":1,"b":[true,null]},"after"])";
  Reader r(text);
  ASSERT_EQ(r.peek(), Reader::Kind::kArray);
  ASSERT_TRUE(r.beginArray());
  ASSERT_TRUE(r.nextElement());
  ASSERT_EQ(r.peek(), Reader::Kind::kObject);
  // The mark is taken after peek() and before beginObject(), so each rewind can open the object
  // again without another peek().
  const Reader::Mark start = r.mark();
  std::vector<std::string> keys;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    r.rewind(start);
    ASSERT_TRUE(r.beginObject());
    std::string_view key;
    while (r.nextKey(key)) {
      keys.emplace_back(key);
      ASSERT_TRUE(r.skip());
    }
    ASSERT_FALSE(r.failed());
    // Only the outer array is open once the object has ended, on the second pass as on the first.
    EXPECT_EQ(r.depth(), 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a", "b"}));
  ASSERT_TRUE(r.nextElement());
  ASSERT_EQ(r.peek(), Reader::Kind::kString);
  std::string after;
  ASSERT_TRUE(r.readString(after));
  EXPECT_EQ(after, "after");
  EXPECT_FALSE(r.nextElement());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, AFaultStopsEveryLaterStep) {
  Reader r(R"({"a":[1 2],"b":3})");
  ASSERT_EQ(r.peek(), Reader::Kind::kObject);
  ASSERT_TRUE(r.beginObject());
  std::string_view key;
  // The key reads well although its value is malformed: the fault shows only when skip() reaches
  // the 2.
  ASSERT_TRUE(r.nextKey(key));
  EXPECT_FALSE(r.skip());
  EXPECT_EQ(r.error(), "invalid character '2' after array element");
  EXPECT_FALSE(r.nextKey(key));
  EXPECT_EQ(r.peek(), Reader::Kind::kNone);
  EXPECT_FALSE(r.finish());
  // The calls made after the fault leave the first message in place.
  EXPECT_EQ(r.error(), "invalid character '2' after array element");
}

}  // namespace
}  // namespace lorwick::support::json
