// Reader, writer, indenter and value helpers of the JSON layer.
#include "support/json.h"

#include <gtest/gtest.h>

#include "support/json_scan.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lorwick::support::json {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// --- reading ----------------------------------------------------------------

TEST(JsonParse, AcceptsValidInputAndKeepsTokens) {
  struct Case {
    std::string in;
    std::string written;  // compact plain form of the value read
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {" \t\r\n[ true , false,null ]\r\n ", "[true,false,null]"},
      {"\"x\"", "\"x\""},
      {"[7,7.0,-0,1e19,1E+2,-1.5e-3,0.5]", "[7,7.0,-0,1e19,1E+2,-1.5e-3,0.5]"},
      // Beyond what a double or a 64-bit integer holds, still a number token.
      {"[100000000000000000000,1e400,-1e-400]", "[100000000000000000000,1e400,-1e-400]"},
      {"{ \"a\" : { \"b\" : [ ] } , \"c\" : {} }", "{\"a\":{\"b\":[]},\"c\":{}}"},
      // Later members win, at the place of the last occurrence.
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"({"x":{"k":1,"k":{"z":2}},"k":0,"x":[1]})", R"({"k":0,"x":[1]})"},
      {R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])"},
      // Keys differing in case are different keys.
      {R"({"a":1,"A":2})", R"({"a":1,"A":2})"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xC3\xA9\xE2\x82\xAC\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      // An escaped backslash before "u" is no escape of its own.
      {R"("\\ud800")", R"("\\ud800")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(write(*v), c.written);
  }
}

TEST(JsonParse, RepairsInvalidUtf8AndLoneSurrogates) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string text;  // the string read
  };
  const std::vector<Case> cases = {
      {R"("\ud800")", kFffd},
      {R"("\udc00")", kFffd},
      {R"("a\ud800b")", "a" + kFffd + "b"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\ud800\udc00")", kFffd + "\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", kFffd + kFffd},
      {"\"a\xFF"
       "b\"",
       "a" + kFffd + "b"},
      {"\"\xE2\x82\"", kFffd + kFffd},                          // cut-off sequence
      {"\"\xC0\xAF\"", kFffd + kFffd},                          // overlong form
      {"\"\xED\xA0\x80\"", kFffd + kFffd + kFffd},              // surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\"\\n\xFF\\u00e9\xC3\xA9\"", "\n" + kFffd + "\xC3\xA9\xC3\xA9"},
      // Valid text next to a repair stays as it is.
      {"\"\xE2\x82\xAC\xFF\"", "\xE2\x82\xAC" + kFffd},
      // Long text is repaired a block at a time: a sequence across a block
      // edge stays whole, and bad bytes far in are still found.
      {"\"" + std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(5000, 'b') + "\xFF\"",
       std::string(4095, 'a') + "\xE2\x82\xAC" + std::string(5000, 'b') + kFffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 40)));
    const auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_TRUE(v->isString());
    EXPECT_EQ(v->asString(), c.text);
  }

  // Keys are repaired too, and the repaired keys then collide like any other.
  const auto obj = parse("{\"k\xFF\":1,\"k\xFE\":2,\"n\":1e400}");
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(write(*obj), "{\"k" + kFffd + "\":2,\"n\":1e400}");
}

TEST(JsonParse, RejectsMalformedInputWithReadableErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xFF", "invalid character '\\xff' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[1]\xFF", "invalid character '\\xff' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+]", "invalid character ']' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      // Invalid UTF-8 in a string does not hide a later syntax error.
      {"[\"\xFF\",]", "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const auto v = parse(c.in);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(JsonParse, EnforcesTheNestingLimit) {
  struct Case {
    int maxDepth;
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {3, nested(3), true},
      {3, nested(4), false},
      {3, R"({"a":{"b":[{}]}})", false},
      {3, R"({"a":{"b":[]}})", true},
      {1, "[]", true},
      {1, "[[]]", false},
      {0, "1", true},
      {0, "[]", false},
      // The repair path enforces the same limit.
      {2, "[[\"\xFF\"]]", true},
      {2, "[[[\"\xFF\"]]]", false},
      {1000, nested(1000), true},
      {1000, nested(1001), false},
      {10000, nested(10000), true},
      {10000, nested(10001), false},
      // Far deeper than any stack would take by recursion.
      {10000, std::string(1'000'000, '['), false},
      // A limit above the default works both ways too.
      {20000, nested(20000), true},
      {20000, nested(20001), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxDepth << " " << c.in.substr(0, 40));
    const auto v = parse(c.in, ReadOptions{c.maxDepth});
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok && !v.has_value()) {
      EXPECT_EQ(v.error().message(),
                "json: exceeded maximum nesting depth of " + std::to_string(c.maxDepth));
    }
  }
  // The default limit is 10000.
  EXPECT_TRUE(parse(nested(10000)).has_value());
  EXPECT_FALSE(parse(nested(10001)).has_value());
}

// A nested container of many values is kept as its text until it is looked
// at; looked at, it reads exactly as if it had been built at once: same
// values, repeated keys resolved, bad UTF-8 repaired, the nesting limit and
// every fault as before.
TEST(JsonParse, LargeNestedContainersReadTheSameWhenLookedAt) {
  auto numbers = [](int n, int from = 0) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + std::to_string(from + i);
    return out + "]";
  };
  std::string bigObject = "{";
  for (int i = 0; i < 30000; ++i)
    bigObject += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  bigObject += R"("k0":"last"})";
  const std::string big = numbers(40000);
  struct Case {
    std::string name;
    std::string in;
  };
  const std::vector<Case> cases = {
      {"a big member", R"({"a":1,"big":)" + big + R"(,"z":"end"})"},
      {"big arrays side by side", "[" + big + "," + numbers(20000, 7) + "]"},
      {"big inside big", R"({"o":{"outer":[)" + big + "," + numbers(30000) + R"(]}})"},
      {"many small ones", "[" +
                              [] {
                                std::string out;
                                for (int i = 0; i < 5000; ++i)
                                  out += (i > 0 ? ",[1,2,3,4,5]" : "[1,2,3,4,5]");
                                return out;
                              }() +
                              "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    const Value copy = *v;  // a copy reads on its own
    EXPECT_EQ(write(*v), c.in);
    EXPECT_EQ(write(copy), c.in);
    EXPECT_TRUE(copy == *v);
  }

  // Repeated keys in a big object: the last one wins, at its place.
  auto o = parse(R"({"x":)" + bigObject + "}");
  ASSERT_TRUE(o.has_value());
  const Object& members = o->find("x")->asObject();
  ASSERT_EQ(members.size(), 30000u);
  EXPECT_EQ(members.back().first, "k0");
  EXPECT_EQ(members.back().second.asString(), "last");
  EXPECT_EQ(members.front().first, "k1");

  // Pretty-printed: space after the opening bracket. The big object is an
  // object before it is read and after.
  auto spaced =
      parse("{\"x\": { \n  " + bigObject.substr(1) + ", \"y\": [ \n " + big.substr(1) + "}");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().message();
  EXPECT_TRUE(spaced->find("x")->isObject());
  EXPECT_EQ(spaced->find("x")->asObject().size(), 30000u);
  EXPECT_EQ(spaced->find("y")->asArray().size(), 40000u);

  // Bytes that are not UTF-8, deep in a big array, read as U+FFFD.
  auto bad = parse("[[" + std::string(big, 1, big.size() - 2) +
                   ",\"a\xFF"
                   "b\"]]");
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  EXPECT_EQ(bad->asArray()[0].asArray().back().asString(),
            "a\xEF\xBF\xBD"
            "b");

  // Nesting inside a big container counts with what encloses it.
  const std::string deep = "{\"a\":[" + std::string(big, 1, big.size() - 2) + ",[[[[1]]]]]}";
  EXPECT_TRUE(parse(deep, ReadOptions{6}).has_value());
  const auto tooDeep = parse(deep, ReadOptions{5});
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message(), "json: exceeded maximum nesting depth of 5");

  // A fault past where the container was cut off is the same fault.
  for (const std::string& tail :
       {std::string(",}"), std::string(",1 2]"), std::string(",\"\\x\"]")}) {
    SCOPED_TRACE(tail);
    const auto small = parse("[[0" + tail + "]");
    const auto large = parse("[" + big.substr(0, big.size() - 1) + tail + "]");
    ASSERT_FALSE(small.has_value());
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error().message(), small.error().message());
  }
}

TEST(JsonValue, DestroysDeepValuesWithoutRecursion) {
  // 300000 levels would need far more stack than any thread has if taking the
  // value apart recursed once per level.
  constexpr int kDepth = 300000;
  for (const bool object : {false, true}) {
    SCOPED_TRACE(object ? "objects" : "arrays");
    std::string in;
    for (int i = 0; i < kDepth; ++i) in += object ? "{\"k\":" : "[";
    in += "1";
    for (int i = 0; i < kDepth; ++i) in += object ? "}" : "]";
    auto v = parse(in, ReadOptions{kDepth});
    ASSERT_TRUE(v.has_value()) << v.error().message();
    int depth = 0;
    for (const Value* p = &*v; p->isArray() || p->isObject(); ++depth) {
      p = p->isArray() ? &p->asArray().front() : &p->asObject().front().second;
    }
    EXPECT_EQ(depth, kDepth);
    v = Value();  // the whole tree goes here
    EXPECT_TRUE(v->isNull());
  }
}

TEST(JsonParse, ResolvesRepeatedKeysInLargeObjects) {
  // 40 keys, each written three times in rotation; every key must survive once,
  // holding its last value, in the order of the last occurrences.
  std::string in = "{";
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 40; ++k) {
      if (in.size() > 1) in += ",";
      in += "\"k" + std::to_string(k) + "\":" + std::to_string(round * 100 + k);
    }
  }
  in += "}";
  const auto v = parse(in);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Object& o = v->asObject();
  ASSERT_EQ(o.size(), 40u);
  for (int k = 0; k < 40; ++k) {
    EXPECT_EQ(o[k].first, "k" + std::to_string(k));
    EXPECT_EQ(o[k].second.toInt64(), 200 + k);
  }
}

TEST(JsonParse, ReadsBigStrings) {
  // A 16 MiB string with escapes and multi-byte text scattered through it.
  std::string body;
  std::string want;
  const std::size_t target = std::size_t{16} << 20;
  const std::string chunk(4093, 'a');
  while (want.size() < target) {
    body += chunk;
    want += chunk;
    body += "\\\"\xC3\xA9\\n";
    want += "\"\xC3\xA9\n";
  }
  const std::string in =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"text":")" + body + "\"}}";
  const auto v = parse(in);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Value* params = v->find("params");
  ASSERT_NE(params, nullptr);
  const Value* text = params->find("text");
  ASSERT_NE(text, nullptr);
  ASSERT_EQ(text->asString().size(), want.size());
  EXPECT_TRUE(text->asString() == want);

  // The same with one invalid byte near the end goes through the repair.
  std::string bad = in;
  bad[bad.size() - 10] = '\xFF';
  const auto repaired = parse(bad);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  const std::string& s = repaired->find("params")->find("text")->asString();
  EXPECT_EQ(s.size(), want.size() + 2);
  EXPECT_NE(s.find("\xEF\xBF\xBD"), std::string::npos);

  // A small message on the same thread right after still reads correctly.
  const auto small = parse(R"({"a":[1,"b"]})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(write(*small), R"({"a":[1,"b"]})");
}

TEST(JsonParse, ReadsStringsWhereverTheirEscapesAndSequencesFall) {
  // Strings are copied and checked in blocks of bytes and long ones a window
  // of 16 KiB at a time: every kind of piece is put at each offset around the
  // edges of those blocks and windows, and must read the same everywhere.
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Piece {
    const char* name;
    std::string raw;      // as written inside the string
    std::string decoded;  // as read; empty with `error` set when it fails
    std::string error;
  };
  const std::vector<Piece> pieces = {
      {"escaped quote", R"(\")", "\"", ""},
      {"escaped backslash before a quote-free u", R"(\\u)", "\\u", ""},
      {"three backslashes and a quote", R"(\\\")", "\\\"", ""},
      {"short escapes", R"(\/\b\f\n\r\t)", "/\b\f\n\r\t", ""},
      {"two-byte escape", R"(\u00e9)", "\xC3\xA9", ""},
      {"surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", ""},
      {"lone surrogate", R"(\ud800x)", kFffd + "x", ""},
      {"two-byte sequence", "\xC3\xA9", "\xC3\xA9", ""},
      {"three-byte sequence", "\xE2\x82\xAC", "\xE2\x82\xAC", ""},
      {"four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
      {"invalid byte", "\xFF", kFffd, ""},
      {"cut-off sequence", "\xE2\x82", kFffd + kFffd, ""},
      {"control byte", "\x01", "", "invalid character '\\x01' in string literal"},
      {"bad escape", R"(\q)", "", "invalid character 'q' in string escape code"},
  };
  std::vector<std::size_t> offsets;
  for (std::size_t edge : {std::size_t{16}, std::size_t{24}, std::size_t{64}, std::size_t{128},
                           std::size_t{16384}, std::size_t{16384 + 24}, std::size_t{32768 + 24}}) {
    for (std::size_t k = edge - 5; k <= edge + 5; ++k) offsets.push_back(k);
  }
  for (const Piece& piece : pieces) {
    for (const std::size_t at : offsets) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{100}}) {
        SCOPED_TRACE(testing::Message() << piece.name << " at " << at << ", then " << after);
        const std::string before(at, 'a');
        const std::string tail(after, 'b');
        const std::string in = "[\"" + before + piece.raw + tail + "\",1]";
        const auto v = parse(in);
        if (!piece.error.empty()) {
          ASSERT_FALSE(v.has_value());
          EXPECT_EQ(v.error().message(), piece.error);
          continue;
        }
        ASSERT_TRUE(v.has_value()) << v.error().message();
        ASSERT_EQ(v->asArray().size(), 2u);
        EXPECT_TRUE(v->asArray()[0].asString() == before + piece.decoded + tail);
        EXPECT_EQ(v->asArray()[1].asNumber().text, "1");
      }
    }
  }
}

TEST(JsonUtf8, BlockCheckAgreesWithReadingOneSequenceAtATime) {
  auto reference = [](std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
      const detail::Rune r = detail::decodeUtf8(p + i, s.size() - i);
      if (r.size == 1 && p[i] >= 0x80) return false;
      i += static_cast<std::size_t>(r.size);
    }
    return true;
  };
  // Every way the build and the processor offer must give the same answer.
  std::vector<detail::Simd> ways;
  for (const auto how :
       {detail::Simd::kBest, detail::Simd::kScalar, detail::Simd::kSse2, detail::Simd::kAvx2}) {
    if (detail::simdAvailable(how)) ways.push_back(how);
  }
  auto agrees = [&](const std::string& s) {
    const bool want = reference(s);
    for (const auto how : ways) {
      if (detail::validUtf8(s.data(), s.size(), how) != want) return false;
    }
    return true;
  };
  // Every input of one and two bytes, alone and as the end of a block.
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s.push_back(static_cast<char>(b));
      ASSERT_TRUE(agrees(s)) << a << " " << b;
      ASSERT_TRUE(agrees(std::string(30, 'a') + s)) << a << " " << b;
    }
  }
  // Valid sequences of every kind, some of them then broken, at every offset
  // around the 16-byte blocks.
  const std::vector<std::string> sequences = {"a",
                                              "\x7F",
                                              "\xC2\x80",
                                              "\xDF\xBF",
                                              "\xE0\xA0\x80",
                                              "\xE1\x80\x80",
                                              "\xEC\xBF\xBF",
                                              "\xED\x80\x80",
                                              "\xED\x9F\xBF",
                                              "\xEE\x80\x80",
                                              "\xEF\xBF\xBF",
                                              "\xF0\x90\x80\x80",
                                              "\xF1\x80\x80\x80",
                                              "\xF3\xBF\xBF\xBF",
                                              "\xF4\x80\x80\x80",
                                              "\xF4\x8F\xBF\xBF"};
  const std::string breakers =
      "\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xE0\xED\xF0\xF4\xF5\xFF"
      "a";
  std::mt19937 rng(20261217);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int valid = 0;
  int invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s(pick(40), 'a');
    const std::size_t count = 1 + pick(12);
    for (std::size_t k = 0; k < count; ++k) s += sequences[pick(sequences.size())];
    switch (pick(4)) {
      case 0:  // a byte replaced
        s[pick(s.size())] = breakers[pick(breakers.size())];
        break;
      case 1:  // cut short
        s.resize(s.size() - pick(std::min<std::size_t>(s.size(), 3)));
        break;
      default:
        break;
    }
    ASSERT_TRUE(agrees(s)) << testing::PrintToString(s);
    ++(reference(s) ? valid : invalid);
  }
  // Both answers came up often.
  EXPECT_GT(valid, 5000);
  EXPECT_GT(invalid, 3000);
  // And a few long texts, whole and with one fault near the end.
  std::string text;
  for (int k = 0; k < 500; ++k) text += "plain text, \xE4\xB8\xAD\xE6\x96\x87, \xF0\x9F\x98\x80; ";
  for (const auto how : ways) {
    EXPECT_TRUE(detail::validUtf8(text.data(), text.size(), how));
    for (const char* fault : {"\xED\xA0\x80", "\xE4\xB8", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80"}) {
      const std::string broken = text + fault + "tail";
      EXPECT_FALSE(detail::validUtf8(broken.data(), broken.size(), how))
          << testing::PrintToString(fault);
    }
  }
}

TEST(JsonScan, FindsTheStringEndTheSameWayWithEveryBlockSize) {
  // Runs of backslashes of every length before quotes, across the 64-byte
  // blocks, with and without an escape carried in: every way must stop at the
  // same byte and say the same of the byte after.
  std::vector<detail::Simd> ways;
  for (const auto how : {detail::Simd::kBest, detail::Simd::kSse2, detail::Simd::kAvx2}) {
    if (detail::simdAvailable(how)) ways.push_back(how);
  }
  std::mt19937 rng(7);
  const std::string alphabet = "\\\\\\\"\"ab";  // mostly backslashes, some quotes
  for (int round = 0; round < 20000; ++round) {
    std::string text(static_cast<std::size_t>(rng() % 300), 'x');
    for (char& c : text) {
      if (rng() % 4 != 0) c = alphabet[rng() % alphabet.size()];
    }
    // Some bodies have no quote at all, so the search runs to the end.
    if (round % 5 == 0) {
      for (char& c : text) {
        if (c == '"') c = 'q';
      }
    }
    const char* b = text.data();
    const char* e = b + text.size();
    for (const bool in : {false, true}) {
      bool wantEscaped = in;
      const char* want = detail::findStringEnd(b, e, wantEscaped, detail::Simd::kScalar);
      for (const auto how : ways) {
        bool escaped = in;
        const char* got = detail::findStringEnd(b, e, escaped, how);
        ASSERT_EQ(got - b, want - b) << testing::PrintToString(text) << " " << in;
        ASSERT_EQ(escaped, wantEscaped) << testing::PrintToString(text) << " " << in;
      }
    }
  }
}

TEST(JsonParse, ReadsSeveralLongStringsInOneText) {
  // Long strings that are each only part of what is left of the text, with
  // keys and numbers between them, one of them empty and one at the very end.
  std::string in = "{";
  std::vector<std::string> want;
  for (int k = 0; k < 6; ++k) {
    std::string body(static_cast<std::size_t>(k % 3 == 2 ? 0 : 20000 + 7000 * k),
                     static_cast<char>('c' + k));
    if (!body.empty()) body[body.size() / 2] = '\t';  // escaped below
    std::string raw;
    for (const char c : body) raw += c == '\t' ? std::string("\\t") : std::string(1, c);
    if (k > 0) in += ",";
    in += "\"k" + std::to_string(k) + "\":\"" + raw + "\",\"n" + std::to_string(k) + "\":-0.5e" +
          std::to_string(k);
    want.push_back(body);
  }
  in += ",\"last\":\"" + std::string(40000, 'z') + "\"}";
  const auto v = parse(in);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const Value* s = v->find("k" + std::to_string(k));
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->asString() == want[static_cast<std::size_t>(k)]);
    const Value* n = v->find("n" + std::to_string(k));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->asNumber().text, "-0.5e" + std::to_string(k));
  }
  ASSERT_NE(v->find("last"), nullptr);
  EXPECT_TRUE(v->find("last")->asString() == std::string(40000, 'z'));
  // A long string that never ends is a fault wherever the text stops.
  for (const std::size_t size : {std::size_t{100}, std::size_t{16384}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    const auto cut = parse("[\"" + std::string(size, 'q'));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "unexpected end of JSON input");
    const auto escapedEnd = parse("[\"" + std::string(size, 'q') + "\\\"]");
    ASSERT_FALSE(escapedEnd.has_value());
    EXPECT_EQ(escapedEnd.error().message(), "unexpected end of JSON input");
  }
}

TEST(JsonParse, IsSafeFromManyThreadsAtOnce) {
  // Each thread has its own reader; big and small messages interleave.
  const std::string big = "[\"" + std::string(std::size_t{2} << 20, 'x') + "\",1]";
  auto work = [&](int id) {
    for (int round = 0; round < 20; ++round) {
      const std::string small = R"({"id":)" + std::to_string(id) + R"(,"r":)" +
                                std::to_string(round) + R"(,"s":"\u00e9"})";
      const auto a = parse(small);
      if (!a || write(*a) != small.substr(0, small.size() - 9) + "\"\xC3\xA9\"}") return false;
      if (round % 5 == 0) {
        const auto b = parse(big);
        if (!b || b->asArray().size() != 2 || b->asArray()[0].asString().size() != (2u << 20)) {
          return false;
        }
      }
    }
    return true;
  };
  std::vector<std::future<bool>> futures;
  for (int t = 0; t < 4; ++t) futures.push_back(std::async(std::launch::async, work, t));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// --- numbers ------------------------------------------------------------------

TEST(JsonNumber, ViewsOfTokens) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string token;
    bool plain;
    std::optional<std::int64_t> i64;
    bool integral;
    double d;
  };
  const std::vector<Case> cases = {
      {"7", true, 7, true, 7},
      {"7.0", false, std::nullopt, true, 7},
      {"-0", true, 0, true, -0.0},
      {"5.5", false, std::nullopt, false, 5.5},
      {"1e19", false, std::nullopt, true, 1e19},
      {"1E2", false, std::nullopt, true, 100},
      {"-2.5e-3", false, std::nullopt, false, -0.0025},
      {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807.0},
      {"-9223372036854775808", true, INT64_MIN, true, -9223372036854775808.0},
      {"9223372036854775808", true, std::nullopt, true, 9223372036854775808.0},
      {"123456789012345678901234567890", true, std::nullopt, true, 1.2345678901234568e29},
      {"1e400", false, std::nullopt, false, inf},
      {"-1e400", false, std::nullopt, false, -inf},
      {"0.0001e-400", false, std::nullopt, true, 0},
      {"1" + std::string(400, '0'), true, std::nullopt, false, inf},
      {"0." + std::string(400, '0') + "1e-300", false, std::nullopt, true, 0},
      {"0." + std::string(400, '0') + "1e800", false, std::nullopt, false, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    const auto parsed = parse(c.token);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const Value& v = *parsed;
    ASSERT_TRUE(v.isNumber());
    EXPECT_EQ(v.asNumber().text, c.token);
    EXPECT_EQ(v.isPlainInteger(), c.plain);
    EXPECT_EQ(v.toInt64(), c.i64);
    EXPECT_EQ(v.isIntegral(), c.integral);
    EXPECT_EQ(v.toDouble(), c.d);
    EXPECT_EQ(std::signbit(v.toDouble()), std::signbit(c.d));
  }
  // Number views of other types say "not a number".
  const Value s("7");
  EXPECT_FALSE(s.isPlainInteger());
  EXPECT_FALSE(s.toInt64().has_value());
  EXPECT_FALSE(s.isIntegral());
  EXPECT_TRUE(std::isnan(s.toDouble()));
}

TEST(JsonNumber, BuiltNumbersUseTheShortestForm) {
  struct Case {
    double d;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.23456789e-10, "1.23456789e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v(c.d);
    ASSERT_TRUE(v.isNumber());
    EXPECT_EQ(v.asNumber().text, c.text);
    EXPECT_EQ(write(v), c.text);
    EXPECT_EQ(v.toDouble(), c.d);  // reads back the same
  }
  // JSON has no NaN or infinity: such values are written as null.
  EXPECT_EQ(write(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");

  EXPECT_EQ(write(Value(std::int64_t{INT64_MIN})), "-9223372036854775808");
  EXPECT_EQ(write(Value(42)), "42");
  EXPECT_EQ(Value(42).toInt64(), 42);
}

// --- writing ------------------------------------------------------------------

TEST(JsonWrite, EscapesStringsInBothModes) {
  struct Case {
    std::string in;
    std::string plain;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"plain text", "\"plain text\"", "\"plain text\""},
      {"\"\\/", R"("\"\\/")", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"a<b>&c", "\"a<b>&c\"", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")", R"("\u2028x\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC", "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\"",
       "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xC3", R"("\ufffd")", R"("\ufffd")"},
      {"\xC3"
       "A\xDF\xBF",
       "\"\\ufffdA\xDF\xBF\"", "\"\\ufffdA\xDF\xBF\""},
      // Escapes at every offset of the eight-byte fast path.
      {"abcdefgh<ijklmno\"pqrstuv\nw", R"("abcdefgh<ijklmno\"pqrstuv\nw")",
       R"("abcdefgh\u003cijklmno\"pqrstuv\nw")"},
      {"0123456789abcdef&", "\"0123456789abcdef&\"", R"("0123456789abcdef\u0026")"},
      // Several in one group of eight, then plain bytes again.
      {"a\"b<c\\d\tefghijklm&", R"("a\"b<c\\d\tefghijklm&")",
       R"("a\"b\u003cc\\d\tefghijklm\u0026")"},
      {"0123456\xE2\x80\xA8"
       "89abcdef",
       R"("0123456\u202889abcdef")", R"("0123456\u202889abcdef")"},
      {"", "\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    std::string plain;
    writeString(plain, c.in);
    EXPECT_EQ(plain, c.plain);
    std::string html;
    writeString(html, c.in, Escape::kHtmlSafe);
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(write(Value(c.in), Escape::kHtmlSafe), c.html);
    // Whatever the input, the output reads back as JSON.
    const auto back = parse(c.plain);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->isString());
    // Short texts and long ones are written by different loops: after a long
    // run of plain text the case must come out the same.
    const std::string pad(5000, 'x');
    std::string longPlain;
    writeString(longPlain, pad + c.in);
    EXPECT_EQ(longPlain, "\"" + pad + c.plain.substr(1));
    std::string longHtml;
    writeString(longHtml, pad + c.in, Escape::kHtmlSafe);
    EXPECT_EQ(longHtml, "\"" + pad + c.html.substr(1));
  }
}

TEST(JsonWrite, WritesValuesCompactlyInStoredOrder) {
  Value v = Value::object();
  v.set("z", Value(1));
  v.set("a<", Value::array());
  v.asObject().back().second.push(Value(true));
  v.asObject().back().second.push(Value());
  v.asObject().back().second.push(Value("x&y"));
  v.set("n", Value(Number{"1.50"}));
  v.set("o", Value::object());
  v.set("raw", Value(RawJson{R"({"t":"\u003c"})"}));
  v.set("z", Value(false));  // replaced in place, not moved to the end
  EXPECT_EQ(write(v), R"({"z":false,"a<":[true,null,"x&y"],"n":1.50,"o":{},"raw":{"t":"\u003c"}})");
  EXPECT_EQ(write(v, Escape::kHtmlSafe),
            R"({"z":false,"a\u003c":[true,null,"x\u0026y"],"n":1.50,"o":{},"raw":{"t":"\u003c"}})");
  std::string out = "prefix:";
  writeTo(out, Value(Array{Value(1), Value("b")}));
  EXPECT_EQ(out, R"(prefix:[1,"b"])");
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  const std::vector<std::string> docs = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"get_note","arguments":{"note":"42"}}})",
      R"([1,-0,1e19,0.5,"\u2028\u0001\\\"",{},[],[{}],{"a":[null,true,false]}])",
      "\"\xC3\xA9\xF0\x9F\x98\x80\"",
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d);
    const auto v = parse(d);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(write(*v), d);
    const auto again = parse(write(*v, Escape::kHtmlSafe));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
  }
}

// --- values -------------------------------------------------------------------

TEST(JsonValue, TypesFindAndEquality) {
  const struct {
    Value v;
    Type t;
    std::string_view name;
  } types[] = {
      {Value(), Type::kNull, "null"},
      {Value(true), Type::kBool, "boolean"},
      {Value(1), Type::kNumber, "number"},
      {Value("s"), Type::kString, "string"},
      {Value::array(), Type::kArray, "array"},
      {Value::object(), Type::kObject, "object"},
      {Value(RawJson{"1"}), Type::kNull, "null"},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(c.v.type(), c.t);
    EXPECT_EQ(typeName(c.v.type()), c.name);
  }
  EXPECT_TRUE(Value(RawJson{"1"}).isRaw());

  const auto v = parse(R"({"note":"42","Note":1,"empty":null})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->find("note"), nullptr);
  EXPECT_EQ(v->find("note")->asString(), "42");
  EXPECT_EQ(v->find("Note")->toInt64(), 1);
  ASSERT_NE(v->find("empty"), nullptr);
  EXPECT_TRUE(v->find("empty")->isNull());
  EXPECT_EQ(v->find("NOTE"), nullptr);
  EXPECT_EQ(v->find("note "), nullptr);
  EXPECT_EQ(Value("note").find("note"), nullptr);

  struct Eq {
    std::string a, b;
    bool equal;
  };
  const std::vector<Eq> eqs = {
      {R"({"a":[1,{"b":null}]})", R"({ "a" : [ 1 , { "b" : null } ] })", true},
      {"7", "7.0", false},
      {"0", "-0", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // member order counts
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"[1]", "[1,1]", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
      {"null", "false", false},
  };
  for (const auto& e : eqs) {
    SCOPED_TRACE(e.a + " vs " + e.b);
    const auto a = parse(e.a);
    const auto b = parse(e.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, e.equal);
  }
  EXPECT_FALSE(Value(RawJson{"1"}) == Value(RawJson{"2"}));
  EXPECT_FALSE(Value(RawJson{"null"}) == Value());
}

// --- checking and indenting -------------------------------------------------------

TEST(JsonIndent, ReindentsAndCopiesTokens) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2],"b":{}})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {"{} x", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"\"a\x01\"", std::nullopt},
      {"42", "42"},
      {" \n\t42", "42"},
      // White space after the value stays as it is.
      {"{}\n", "{}\n"},
      {" [1] \r\n\t ", "[\n  1\n] \r\n\t "},
      {"[[],{},[{}],{\"x\":[]}]", "[\n  [],\n  {},\n  [\n    {}\n  ],\n  {\n    \"x\": []\n  }\n]"},
      {"[ ]", "[]"},
      {"{ \"a\" :\n 1 ,\"b\" : [ ] }", "{\n  \"a\": 1,\n  \"b\": []\n}"},
      // Tokens are copied byte for byte: no re-escaping or number rewriting.
      {R"({"k\"[{":"v\\\"],:}","n":[1.0E+2,-0,1e400]})",
       "{\n  \"k\\\"[{\": \"v\\\\\\\"],:}\",\n  \"n\": [\n    1.0E+2,\n    -0,\n    1e400\n  ]\n}"},
      {R"(["<&>\u2028\ud800"])", "[\n  \"<&>\\u2028\\ud800\"\n]"},
      // UTF-8 inside strings is not checked.
      {"[\"\xFF\xFE\"]", "[\n  \"\xFF\xFE\"\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 60)));
    const auto out = indent(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(valid(c.in), c.out.has_value());
  }
  // Deep nesting: the limit is 10000 levels, and far deeper input is refused
  // without exhausting the stack.
  for (const std::string& in : {nested(10001), std::string(1'000'000, '['),
                                std::string(10000, '[') + std::string(9999, ']')}) {
    EXPECT_FALSE(indent(in).has_value());
    EXPECT_FALSE(valid(in));
  }
  // The deepest nesting still accepted (indenting it would take 200 MB).
  EXPECT_TRUE(valid(nested(10000)));
}

TEST(JsonValid, AgreesWithTheGrammar) {
  struct Case {
    std::string in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"null", true},
      {" {\"a\":[true,false,null,-1.5e+3,\"\"]}\n", true},
      {R"("\ud800")", true},
      {"\"\xFF\"", true},
      {"1e400", true},
      {"-0.0e-0", true},
      {"", false},
      {"nul", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"1e", false},
      {"[1,]", false},
      {"{\"a\"}", false},
      {"\"\\a\"", false},
      {"\"\\u123\"", false},
      {"\"\t\"", false},
      {"[1]]", false},
      {"[\"a\\\"]", false},
      {"{\"a\":1}{", false},
      // Faults and escaped quotes past the first eight bytes of a string.
      {"\"0123456789\x01"
       "abcdefghijklmnop\"",
       false},
      {R"("0123456789abcdef\q")", false},
      {R"("0123456789abcdef\"")", true},
      {R"("0123456789abcdef\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(valid(c.in), c.ok);
    EXPECT_EQ(parse(c.in).has_value(), c.ok);
  }
}

// Random and mutated inputs: nothing crashes, and the reader, the checker and
// the indenter agree on what is JSON.
TEST(JsonIndent, RefusesOutputThatWouldExplodeWithNesting) {
  // 8,000 levels are within the nesting limit, but indenting them would take
  // about 128 MB for 16 KB of input.
  const std::string deep = std::string(8000, '[') + std::string(8000, ']');
  EXPECT_TRUE(valid(deep));
  EXPECT_FALSE(indent(deep).has_value());
  // A few hundred levels still indent.
  const std::string shallow = std::string(300, '[') + "1" + std::string(300, ']');
  auto out = indent(shallow);
  ASSERT_TRUE(out.has_value());
  EXPECT_LT(out->size(), kMaxIndentedBytes);
  EXPECT_NE(out->find(std::string(2 * 299, ' ') + "[\n" + std::string(2 * 300, ' ') + "1"),
            std::string::npos);
}

TEST(JsonFuzz, ReaderCheckerAndIndenterAgree) {
  const std::vector<std::string> seeds = {
      R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"a":[1,2.5,-0,1e9],"b":"\u00e9\"\\"}})",
      R"([true,false,null,{"k":{},"k":[]},"\ud83d\ude00","\ud800"])",
      "  [ 1 , \"a\xC3\xA9\xFF\" , { \"x\" : -12.5E-3 } ]  \n",
      "\"\\u2028\\n\\t\"",
  };
  const std::string alphabet = "{}[],:\"\\ 0123456789-+.eEtrufalsn\n\t\x01\xFF\xC3\xA9u";
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    if (round % 10 == 0) {
      const std::size_t len = next() % 40;
      for (std::size_t k = 0; k < len; ++k) s.push_back(static_cast<char>(next() & 0xFF));
    } else {
      s = seeds[next() % seeds.size()];
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = s.empty() ? 0 : next() % (s.size() + 1);
        const char ch = alphabet[next() % alphabet.size()];
        switch (next() % 3) {
          case 0:
            s.insert(pos, 1, ch);
            break;
          case 1:
            if (pos < s.size()) s.erase(pos, 1);
            break;
          default:
            if (pos < s.size()) s[pos] = ch;
            break;
        }
      }
    }
    SCOPED_TRACE(testing::PrintToString(s));
    const bool ok = valid(s);
    const auto ind = indent(s);
    const auto v = parse(s);
    ASSERT_EQ(ind.has_value(), ok);
    ASSERT_EQ(v.has_value(), ok) << (v ? std::string() : v.error().message());
    if (!ok) {
      ASSERT_FALSE(v.error().message().empty());
      continue;
    }
    ++accepted;
    // Indenting keeps the value; writing and reading again keeps it too.
    const auto fromIndent = parse(*ind);
    ASSERT_TRUE(fromIndent.has_value());
    ASSERT_EQ(*fromIndent, *v);
    const auto again = parse(write(*v));
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(*again, *v);
  }
  // The mutations must leave enough valid inputs for the checks above to count.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace lorwick::support::json
