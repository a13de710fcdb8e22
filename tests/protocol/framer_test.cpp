/*
 * Feeds texts to the framer, which cuts a byte stream into JSON values, and to the decoder, which
 * turns a cut value into messages, and checks values, depths and error texts exactly. A scripted
 * reader stands in for the input and sets how many bytes arrive per read, because what the framer
 * has already read decides whether a stray byte stops the value before it. The framing tests
 * collect the stream's values up to its end or first error, or call next() themselves where depth
 * matters. The decoding tests first cut their text with a real framer, so a frame's text and its
 * measured depth reach the decoder together. The tables pin messages word for word, so a reworded
 * error has to be changed here too.
 */
#include "protocol/framer.h"
#include "protocol/message_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lorwick::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cap test runs with default FramerOptions, so this must equal the framer's default limit: a
// value of 16777216 bytes passes and one of 16777217 fails.
constexpr std::size_t kCap = 16 * 1024 * 1024;

// Serves `input` in reads of at most `chunk` bytes, then the end of input.
ReadFn memoryReader(std::string input, std::size_t chunk) {
  // The position sits behind a shared pointer because the lambda below is not mutable and could
  // not advance a captured number. Copies of the reader also share one position, so no bytes are
  // served twice.
  auto pos = std::make_shared<std::size_t>(0);
  auto data = std::make_shared<std::string>(std::move(input));
  return [=](char* buf, std::size_t cap) -> support::Result<std::size_t> {
    // The smallest of the caller's room, the chunk and the rest of the data. Five bytes in chunks
    // of 3 come as 3, 2 and then 0, and that 0 is how the end of input is told; further calls keep
    // returning 0.
    std::size_t n = std::min({cap, chunk, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, n);
    *pos += n;
    return n;
  };
}

// The record of one whole stream. Values cut before an error stay in it, so a test can check both
// what got through and why the stream stopped.
struct Cut {
  std::vector<std::string> values;
  std::string error;  // empty after a clean end
};

// Everything the framer hands on, and how the stream ended. Bounded: a framer
// that never ends would fail the check on the number of values.
Cut cutAll(const std::string& input, std::size_t chunk, FramerOptions opt = {}) {
  Framer f(memoryReader(input, chunk), opt);
  Cut out;
  // A hundred calls is far more than any input here needs; a longer table entry with 100 values or
  // more would run into the failure below.
  for (int i = 0; i < 100; ++i) {
    auto r = f.next();
    if (!r) {
      out.error = r.error().message();
      // An error is final.
      auto again = f.next();
      // Asking again after an error must give the same error, not a clean end and not a value cut
      // from the bytes after the fault.
      EXPECT_FALSE(again.has_value());
      if (!again.has_value()) {
        EXPECT_EQ(again.error().message(), out.error);
      }
      return out;
    }
    // Two layers: a failed result is an error, while a good result holding nothing is the clean
    // end of the stream.
    if (!*r) return out;
    // Copies the text out, since the frame only views memory that belongs to the framer.
    out.values.emplace_back((*r)->text);
  }
  ADD_FAILURE() << "framer did not end";
  return out;
}

// Inputs whose outcome must not depend on how the reads fall. The wording of an error tells where
// the byte stood: "looking for beginning of value" before a value has begun, "in JSON value" once
// inside one. Input that ends inside an object or string gives kUnexpectedEof, while a bare number
// or a closed value at the end of input is complete.
TEST(Framer, CutsValuesAndEndsAsTheStreamSays) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> values;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one message per line", "{\"a\":1}\n[2]\n", {"{\"a\":1}", "[2]"}, ""},
      {"multi-line message", "{\n  \"a\": [1,\n    2]\n}\n", {"{\n  \"a\": [1,\n    2]\n}"}, ""},
      {"blank lines and white space before a value", "\n\r\n \t {}\n", {"{}"}, ""},
      {"carriage return ends a line", "{}\r\n{}\r", {"{}", "{}"}, ""},
      {"end without line feed", "{\"id\":1}", {"{\"id\":1}"}, ""},
      {"empty input", "", {}, ""},
      {"white space only", " \n\t\r\n", {}, ""},
      {"brackets and escapes inside strings",
       "{\"a\":\"}]\\\"{[\\\\\",\"b\":\"\\\\\"}\n",
       {"{\"a\":\"}]\\\"{[\\\\\",\"b\":\"\\\\\"}"},
       ""},
      {"top-level scalars", "123\n\"s\"\ntrue\n-1.5e3", {"123", "\"s\"", "true", "-1.5e3"}, ""},
      {"end inside an object", "{\"a\":", {}, kUnexpectedEof},
      {"end inside a string", "{\"a", {}, kUnexpectedEof},
      {"end after a backslash", "\"ab\\", {}, kUnexpectedEof},
      {"text that is not JSON",
       "hello\n",
       {},
       "invalid character 'h' looking for beginning of value"},
      {"closing bracket first", "}\n", {}, "invalid character '}' looking for beginning of value"},
      {"bare word inside an object", "{\"a\": hello}\n", {}, "invalid character 'h' in JSON value"},
      {"control byte outside strings", "[1,\x01]\n", {}, "invalid character '\\x01' in JSON value"},
      {"non-ASCII byte first",
       "\xff\n",
       {},
       "invalid character '\\xff' looking for beginning of value"},
      {"values before a fault are handed on",
       "[1]\n[2]\n}",
       {"[1]", "[2]"},
       "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    // Tiny reads split every token, string and escape across reads.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 20}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", reads of " << chunk);
      // Each run builds a new reader and framer, so nothing carries over from one chunk size to
      // the next.
      Cut got = cutAll(c.input, chunk);
      EXPECT_EQ(got.values, c.values);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// Here the outcome does depend on the reads, so each case fixes its own chunk. A value may be
// followed by a line end but not by a space or another value on the same line. With reads of 4,
// the text "s"x arrives whole and the string is held back; with reads of 2, {} is complete before
// its space arrives, so it is handed on and the error comes at the next call.
TEST(Framer, TrailingDataAlreadyReadStopsTheValueItFollows) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t chunk;
    std::vector<std::string> values;
  };
  // In {"a":1]} the brackets are counted without matching their kinds: the ] brings the depth back
  // to 0, the value ends there, and the } is left as stray data.
  const std::vector<Case> cases = {
      // The stray byte came with the value: the value is never handed on.
      {"two messages on one line", "{}{}\n", 1 << 20, {}},
      {"message, space, line feed", "{\"a\":1} \n", 1 << 20, {}},
      {"string, then x", "\"s\"x\n", 4, {}},
      {"valid message before the bad line", "[1]\n[2] \n", 1 << 20, {"[1]"}},
      // The end is found by balancing brackets; what comes after is stray.
      {"brackets that balance early", "{\"a\":1]}\n", 1 << 20, {}},
      // A number ends only at the byte after it, so that byte is always seen.
      {"number followed by a string", "12\"x\"\n", 1, {}},
      // The stray byte arrives in a later read: the value has already gone.
      {"space in the next read", "{} \n", 2, {"{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cut got = cutAll(c.input, c.chunk);
    EXPECT_EQ(got.values, c.values);
    // The error is the same in every case, whether or not the value before the stray byte got out.
    EXPECT_EQ(got.error, kTrailingData);
  }
}

TEST(Framer, IdsAreTakenExactlyAndOnlyWithinTheInt64Range) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> id;  // nullopt: the stream fails
  };
  const std::vector<Case> cases = {
      {"7", 7},
      {"7.9", 7},
      {"-7.9", -7},
      {"-0.5", 0},
      {"1e2", 100},
      {"1.5E+1", 15},
      {"0.00123e5", 123},
      {"12e-1", 1},
      {"5e-999999999999", 0},
      {"9007199254740993", 9007199254740993},  // not a double
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775807.99", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.5", INT64_MIN},
      {"-922337203685477580.8e1", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"-9223372036854775809.0", std::nullopt},
      {"-9.223372036854775809e18", std::nullopt},
      {"1e19", std::nullopt},
      {"1e999999999999999999999", std::nullopt},
      {"0e999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    // Calls the decoder on the parsed number directly, with no framer between. The outer result
    // tells whether the id is valid, the inner optional whether there is an id at all, so both are
    // checked before the value is read.
    auto id = decodeId(&*v);
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      ASSERT_TRUE(id->has_value());
      EXPECT_EQ(**id, Id{*c.id});
    } else {
      ASSERT_FALSE(id.has_value());
      // The message quotes the number as it was written, 1e19 and not its expanded digits, so the
      // parsed value has to keep the source spelling.
      EXPECT_EQ(id.error().message(),
                "parse error: invalid ID " + c.json + ": out of the 64-bit integer range");
      // The code travels inside the error and is looked up by type; a null pointer would mean that
      // the error carries none.
      const RpcCode* code = id.error().find<RpcCode>();
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->code, kParseError);
    }
  }
}

TEST(Framer, FindsTheEndOfLongStringsWhateverTheBackslashes) {
  // Strings are looked through 64 bytes at a time. Runs of backslashes of
  // every length are put at each offset around the block edges, then either
  // the closing quote (which an even run leaves as it is) or an escaped
  // quote and more text (after an odd run); reads cut the runs anywhere.
  for (std::size_t run = 1; run <= 5; ++run) {
    // The step is 1 while the offset modulo 64 is 59 to 63 or 0 to 4, and 8 elsewhere. That gives
    // 56, 64 to 69, then 77 and on by eights to 125, then each offset up to 133. The offset counts
    // from the string's first character, which is the third byte of the value.
    for (std::size_t at = 56; at <= 136; at += (at % 64 >= 59 || at % 64 <= 4) ? 1 : 8) {
      // In an odd run the last backslash escapes the quote that follows, so the brackets after it
      // are still string text. With 3 backslashes, two make one backslash and the third takes the
      // quote. An even run pairs off completely, and the quote added below closes the string.
      const std::string body = std::string(at, 'x') + std::string(run, '\\') +
                               (run % 2 == 1 ? std::string("\"y]}[{") : std::string());
      // The object after the string exposes a wrong end: if the string closed too early or too
      // late, the brackets would no longer balance at the right byte. Its own "]" is string text
      // too.
      const std::string value = "[\"" + body + "\",{\"k\":[\"]\"]}]";
      for (std::size_t chunk :
           {std::size_t{1} << 20, std::size_t{64}, std::size_t{61}, std::size_t{7}}) {
        SCOPED_TRACE(::testing::Message()
                     << run << " backslashes at " << at << ", reads of " << chunk);
        Framer f(memoryReader(value + "\n" + value + "\n", chunk));
        // The same value twice, so that string, escape and depth state left over from the first
        // would spoil the second.
        for (int k = 0; k < 2; ++k) {
          auto r = f.next();
          ASSERT_TRUE(r.has_value()) << r.error().message();
          ASSERT_TRUE(r->has_value());
          EXPECT_EQ((*r)->text, value);
          // Outer array, object and inner array make 3; brackets inside the strings would raise it
          // if they were counted.
          EXPECT_EQ((*r)->depth, 3);
        }
        // After both values the stream must end cleanly, with nothing of the second left over.
        auto end = f.next();
        ASSERT_TRUE(end.has_value()) << end.error().message();
        EXPECT_FALSE(end->has_value());
      }
    }
  }
}

// Depth is the deepest level reached, not the number of brackets. In [[[]],[[[{}]]]] the first
// element reaches 3 and the second 5, so the answer is 5. A scalar has depth 0, brackets in its
// text or not.
TEST(Framer, MeasuresNestingOutsideStrings) {
  struct Case {
    std::string input;
    int depth;
  };
  const std::vector<Case> cases = {
      {"{}", 1},
      {"[[[]],[[[{}]]]]", 5},
      {"[\"[[[[{{{\"]", 1},
      {"{\"a\":\"\\\"[[\",\"b\":[[1]]}", 3},
      {"\"[[\"", 0},
      {"7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Reads of 2 bytes make the count carry on across reads, and the added line feed ends the bare
    // number.
    Framer f(memoryReader(c.input + "\n", 2));
    auto r = f.next();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->depth, c.depth);
  }
}

// A JSON object of exactly `size` bytes: {"a":"xxx...x"}.
std::string objectOfSize(std::size_t size) {
  std::string s = "{\"a\":\"";
  // The opening is 6 bytes and the closing 2, so a size of 1000 takes 992 letters. The size must
  // be at least 8; below that the unsigned subtraction wraps round to a huge count.
  s.append(size - s.size() - 2, 'x');
  s += "\"}";
  return s;
}

// The limit is on bytes taken, not on the length of the value alone: a blank line before a value
// of exactly the cap pushes it one byte over. The line feed after such a value does not count
// against it.
TEST(Framer, CapsTheBytesTakenForOneValue) {
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  };
  const std::string exact = objectOfSize(kCap);
  const std::vector<Case> cases = {
      {"exactly the cap", exact + "\n", true},
      {"exactly the cap without line feed", exact, true},
      {"one byte over", objectOfSize(kCap + 1) + "\n", false},
      {"leading white space counts", "\n" + exact + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cut got = cutAll(c.input, 1 << 20);
    if (c.accepted) {
      EXPECT_EQ(got.error, "");
      // An assertion rather than an expectation, because the next line indexes the first value.
      ASSERT_EQ(got.values.size(), 1u);
      EXPECT_EQ(got.values[0].size(), kCap);
    } else {
      EXPECT_EQ(got.error, kFrameTooLarge);
      EXPECT_TRUE(got.values.empty());
    }
  }
}

TEST(Framer, CapResetsAfterEachValue) {
  // Three values of the cap's size one after the other are all accepted.
  const std::string exact = objectOfSize(1000);
  FramerOptions opt;
  // The three lines together are 3003 bytes, so a count that ran on over the whole stream would
  // fail at the second value.
  opt.maxBytes = 1001;  // the value and its line feed
  opt.chunkBytes = 4096;
  // Reads of 777 bytes do not line up with lines of 1001, so a read often brings the end of one
  // value with the start of the next, and the count has to restart in the middle of it.
  Cut got = cutAll(exact + "\n" + exact + "\n" + exact + "\n", 777, opt);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.values.size(), 3u);
  // A value that reaches the cap while incomplete fails even when the input
  // stops there: nothing more is waited for.
  got = cutAll(objectOfSize(2000).substr(0, 1001), 4096, opt);
  // The text is cut off inside its string, so without the cap the same input would end as
  // kUnexpectedEof; the cap has to win.
  EXPECT_EQ(got.error, kFrameTooLarge);
}

// The first read brings the start of an object, the second fails. The reader's own message must
// come out unchanged, not as an unexpected end of input and not with the half-read object as a
// value.
TEST(Framer, ReportsReadErrors) {
  int calls = 0;
  Framer f([&](char* buf, std::size_t) -> support::Result<std::size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "{\"a\"", 4);
      return 4;
    }
    return support::fail("read input: input/output error");
  });
  auto r = f.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read input: input/output error");
}

// ---------------------------------------------------------------------------
// Decoding

Frame frameOf(std::string_view text) {
  Framer f(memoryReader(std::string(text) + "\n", 1 << 20));
  auto r = f.next();
  EXPECT_TRUE(r.has_value() && r->has_value());
  // The expectation above does not leave the function, so the empty frame keeps a failed cut from
  // being dereferenced.
  if (!r || !*r) return Frame{};
  // The framer's view dies with it; decode right away in the tests below.
  static thread_local std::string keep;
  // The returned frame points into this string, which outlives the local framer. The next call on
  // the same thread overwrites it, so only one frame per thread is usable at a time.
  keep = std::string((*r)->text);
  return Frame{keep, (*r)->depth};
}

support::Result<Incoming> decodeText(std::string_view text) {
  // The limit of 1000 levels counts the message object itself, so parameters may nest 999 deep.
  return decodeFrame(frameOf(text), 1000);
}

// Ids keep their kind: 7 and "7" are different. A null id counts as no id, which makes the message
// a notification, whereas null params are kept as a null value and are not the same as absent
// params.
TEST(Decode, ReadsIdsMethodsAndParams) {
  struct Case {
    std::string input;
    std::optional<Id> id;
    std::string method;
    std::optional<std::string> params;  // written back compactly
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m"})", Id{7}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7.9,"method":"m"})", Id{7}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"m"})", Id{7}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":-3.7,"method":"m"})", Id{-3}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", Id{1000}, "m", std::nullopt},
      // Beyond 2^53 a double would change the id; plain integers stay exact.
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"m"})", Id{9007199254740993LL}, "m",
       std::nullopt},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m"})", Id{INT64_MIN}, "m",
       std::nullopt},
      {R"({"jsonrpc":"2.0","id":"abc","method":"m"})", Id{"abc"}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","method":"m"})", Id{"7"}, "m", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"n"})", std::nullopt, "n", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"n","params":{"b":[1,{}]}})", std::nullopt, "n",
       R"({"b":[1,{}]})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", Id{1}, "m", "null"},
      // Unknown members are ignored; keys match exactly.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","Params":5,"extra":true})", Id{1}, "m",
       std::nullopt},
      // A later repeated key wins.
      {R"({"jsonrpc":"2.0","id":1,"method":"a","method":"b"})", Id{1}, "b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto in = decodeText(c.input);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_FALSE(in->isBatch);
    ASSERT_EQ(in->messages.size(), 1u);
    const Message& m = in->messages[0];
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.method, c.method);
    // Presence is compared first, so that reading the parameters below cannot touch an empty
    // optional.
    ASSERT_EQ(m.params.has_value(), c.params.has_value());
    if (c.params) {
      EXPECT_EQ(json::write(*m.params), *c.params);
    }
  }
}

// What one message decodes to, member by member: repeated keys, escaped
// keys, repaired text, nesting, members that make a response, and the faults
// of the text itself.
TEST(Decode, MessagesAsTheyComeOut) {
  // Together with the message object around it this makes 71 levels, well inside the decoder's
  // limit.
  const std::string deep70 = std::string(70, '[') + std::string(70, ']');
  struct Case {
    std::string input;
    std::string out;  // "single [<id><i|s> <method> <params>]...", or "fault <text>"
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note","arguments":{"note":"42"}}})",
       R"(single [1i tools/call {"name":"get_note","arguments":{"note":"42"}}])"},
      {R"(  {"jsonrpc" : "2.0" , "id" : 12 , "method" : "m" , "params" : [ 1 , -2.5e3 , true , null , "x" ] })",
       R"(single [12i m [1,-2.5e3,true,null,"x"]])"},
      {R"({"method":"m","id":"a\"b","jsonrpc":"2.0"})", R"(single [a"bs m none])"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":"\u00e9\ud83d\ude00 \n\t\\ \/"}})",
       "single [1i m {\"t\":\"\xC3\xA9\xF0\x9F\x98\x80 \\n\\t\\\\ /\"}]"},
      // Repeated keys, also when one is written with an escape: the later wins.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":"caf\u00e9","\u0074":"again"}})",
       R"(single [1i m {"t":"again"}])"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"a":1,"a":2}})",
       R"(single [1i m {"a":2}])"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":1,"params":2})", "single [1i m 2]"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "single [2i m none]"},
      {R"({"\u006a\u0073onrpc":"2.0","id":1,"m\u0065thod":"m"})", "single [1i m none]"},
      // Bytes that are not UTF-8 read as U+FFFD, wherever they are.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"raw\":\"\xff\xfe\"}}",
       "single [1i m {\"raw\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}]"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\xc3\xa9\"}", "single [1i m\xC3\xA9 none]"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"skipped\":\"\xff\"}",
       "single [1i m none]"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + deep70 + "}",
       "single [1i m " + deep70 + "]"},
      // An error member of the right shape beside a method is no fault.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","error":{"code":1,"message":"x"}})",
       "single [1i m none]"},
      {R"({"jsonrpc":"2.0","id":-0.0,"method":"m"})", "single [0i m none]"},
      // A null method makes a response, which is left out.
      {R"({"jsonrpc":"2.0","id":1,"method":null})", "single"},
      {R"({"jsonrpc":null,"id":1,"method":"m"})",
       R"(fault invalid message version tag ""; expected "2.0")"},
      // Faults of the text: the reader's own words.
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"lone":"\ud800","bad":"\u00"}})",
       R"(fault invalid character '"' in \u hexadecimal character escape)"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":\"tab\there\"}",
       R"(fault invalid character '\t' in string literal)"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":[01]}})",
       "fault invalid character '1' after array element"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m",})",
       "fault invalid character '}' looking for beginning of object key string"},
  };
  // Flattens a result into one line, so that a mismatch shows the whole outcome at once. The
  // letter after the id tells 1 from "1", and "none" tells absent params from a written null. When
  // all messages were left out, only "single" or "batch" remains.
  auto describe = [](const support::Result<Incoming>& in) {
    if (!in) return "fault " + in.error().message();
    std::string out = in->isBatch ? "batch" : "single";
    for (const Message& m : in->messages) {
      out += " [" + (m.id ? m.id->text() + (m.id->isInt() ? "i" : "s") : std::string("-")) + " " +
             m.method + " " + (m.params ? json::write(*m.params) : std::string("none")) + "]";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(describe(decodeText(c.input)), c.out);
  }
}

// A response decodes without error to an empty list. The third text has an id but spells its key
// "Method", which does not match; having no method, it is taken for a response and dropped as
// well.
TEST(Decode, DropsResponses) {
  for (const char* text : {R"({"jsonrpc":"2.0","id":3,"result":{}})",
                           R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})",
                           R"({"jsonrpc":"2.0","id":3,"Method":"m"})"}) {
    SCOPED_TRACE(text);
    auto in = decodeText(text);
    ASSERT_TRUE(in.has_value()) << in.error().message();
    EXPECT_TRUE(in->messages.empty());
  }
}

// Faults in an id carry kParseError, and a message with neither id nor method carries
// kInvalidRequest; the rest carry no code. In a batch, ids are compared before responses are left
// out, so a request and a response sharing "q" still clash, and one bad element fails the whole
// batch.
TEST(Decode, RejectsMalformedMessages) {
  struct Case {
    std::string input;
    std::string error;
    std::int64_t code;  // RpcCode along the chain; 0 when none
  };
  // The names count the levels of the whole message: 999 arrays plus the object around them make
  // 1000, and 1000 arrays make 1001.
  const std::string deep1000 = std::string(999, '[') + std::string(999, ']');
  const std::string deep1001 = std::string(1000, '[') + std::string(1000, ']');
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})",
       R"(invalid message version tag "1.0"; expected "2.0")", 0},
      {R"({"id":1,"method":"m"})", R"(invalid message version tag ""; expected "2.0")", 0},
      {R"({"JSONRPC":"2.0","id":1,"method":"m"})",
       R"(invalid message version tag ""; expected "2.0")", 0},
      {R"({"jsonrpc":2.0,"id":1,"method":"m"})",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal number into "jsonrpc" of type string)",
       0},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", "parse error: invalid ID type boolean",
       kParseError},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", "parse error: invalid ID type object",
       kParseError},
      {R"({"jsonrpc":"2.0","id":[1],"method":"m"})", "parse error: invalid ID type array",
       kParseError},
      {R"({"jsonrpc":"2.0","id":1e30,"method":"m"})",
       "parse error: invalid ID 1e30: out of the 64-bit integer range", kParseError},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"m"})",
       "parse error: invalid ID 9223372036854775808: out of the 64-bit integer range", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"(unmarshaling jsonrpc message: json: cannot unmarshal number into "method" of type string)",
       0},
      {R"({"jsonrpc":"2.0"})", "invalid request", kInvalidRequest},
      {R"({"jsonrpc":"2.0","params":{}})", "invalid request", kInvalidRequest},
      {"5",
       "unmarshaling jsonrpc message: json: cannot unmarshal number into a JSON-RPC message object",
       0},
      {"\"x\"",
       "unmarshaling jsonrpc message: json: cannot unmarshal string into a JSON-RPC message object",
       0},
      {R"({"jsonrpc":"2.0","method":"m","params":)" + deep1001 + "}",
       "unmarshaling jsonrpc message: json: exceeded maximum nesting depth of 1000", 0},
      {"[]", "empty batch", 0},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":1,"method":"b"}])",
       R"(duplicate message ID "1")", 0},
      {R"([{"jsonrpc":"2.0","id":"q","method":"a"},{"jsonrpc":"2.0","id":"q","result":1}])",
       R"(duplicate message ID "q")", 0},
      {R"([{"jsonrpc":"2.0","id":1,"method":"a"},7])",
       "unmarshaling jsonrpc message: json: cannot unmarshal number into a JSON-RPC message object",
       0},
  };
  for (const auto& c : cases) {
    // Shortened because the deeply nested input is over 2000 characters long.
    SCOPED_TRACE(c.input.substr(0, 120));
    auto in = decodeText(c.input);
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().message(), c.error);
    const RpcCode* rpc = in.error().find<RpcCode>();
    // Zero stands for "no code", so a code appearing where none is expected fails as well.
    EXPECT_EQ(rpc != nullptr ? rpc->code : 0, c.code);
  }
  // One level less than the limit is fine.
  auto ok = decodeText(R"({"jsonrpc":"2.0","method":"m","params":)" + deep1000 + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  ASSERT_EQ(ok->messages.size(), 1u);
}

TEST(Decode, ReportsTheReadersErrorForInvalidJson) {
  // The framer only balances brackets and does not check grammar, so these texts are cut as whole
  // values and the fault comes up in decoding.
  for (const char* text : {R"({"a":})", R"({"a" 1})", "[1,]", "tru"}) {
    SCOPED_TRACE(text);
    auto in = decodeText(text);
    ASSERT_FALSE(in.has_value());
    EXPECT_FALSE(in.error().message().empty());
    // That prefix marks errors about a message's shape; text that is not valid JSON must keep the
    // reader's own wording.
    EXPECT_THAT(in.error().message(), ::testing::Not(StartsWith("unmarshaling")));
  }
}

// Four elements go in and three come out: the response with id 9 is dropped, and the request after
// it moves up to index 2. The notification stays in its place, without an id.
TEST(Decode, KeepsBatchOrderAndLeavesResponsesOut) {
  auto in =
      decodeText(R"([{"jsonrpc":"2.0","id":2,"method":"a"},{"jsonrpc":"2.0","method":"n"},)"
                 R"({"jsonrpc":"2.0","id":9,"result":1},{"jsonrpc":"2.0","id":"1","method":"b"}])");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_TRUE(in->isBatch);
  ASSERT_EQ(in->messages.size(), 3u);
  EXPECT_EQ(in->messages[0].method, "a");
  EXPECT_EQ(in->messages[1].method, "n");
  EXPECT_FALSE(in->messages[1].id.has_value());
  EXPECT_EQ(in->messages[2].id, Id{"1"});
}

}  // namespace
}  // namespace lorwick::protocol
