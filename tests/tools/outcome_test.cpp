// Tool outcomes and shared helpers: error results with advice and the
// conflict's server copy, note references, table cells, indented JSON.
#include "tools/outcome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "client/api_error.h"
#include "support/error.h"

namespace lorwick::tools {
namespace {

// Checks, without starting a service, how references become ids, how cells and JSON are formatted,
// and how failures become error results. The table tests set SCOPED_TRACE for each case, so a
// failure names its input. In the error tests apiError builds a service error, client::toError
// turns it into a support::Error, and toolError must give that error's own text, then advice, then
// the server copy. The expected copies are themselves built with prettyJSON, so only the
// PrettyJSON test pins the indentation.
const std::string kEllipsis = "\xE2\x80\xA6";

// `quoted` must arrive already quoted and escaped, so each case spells out the quoting it expects
// instead of having it computed here.
std::string noMatch(std::string_view quoted) {
  return std::string(quoted) + " is not a note id; pass the number, an id-slug, or a /n/... URL";
}

TEST(ParseNoteID, Resolves) {
  struct Case {
    std::string ref;
    std::int64_t id;
  };
  // Leading digits win over a later /n/, so "12abc/n/34" gives 12. Without them, the first /n/
  // followed by a digit counts: "x/n/abc/n/9" skips the first and gives 9. Leading zeros never
  // overflow, even 100,000 of them before a 5.
  const std::vector<Case> cases = {
      {"42", 42},
      {"  42\n", 42},
      {"42-my-first-note", 42},
      {"https://kb.example/n/317-title", 317},
      {"/N/9", 9},
      {"12abc/n/34", 12},
      {"x/n/abc/n/9", 9},
      {"007", 7},
      {"0", 0},
      {"\xC2\xA0\xE2\x80\x83"
       "5\xE3\x80\x80",
       5},  // NBSP, em space, ideographic space
      {"https://kb.example/n/0042", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {std::string(100000, '0') + "5", 5},
      {[] {
         // Builds 30,000 false starts, 90,000 bytes of "/n/", in which only the last is followed
         // by digits. The scan has to get through all of them to find 77.
         std::string s;
         for (int i = 0; i < 30000; ++i) s += "/n/";
         return s + "77";
       }(),
       77},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 60 bytes, since two of the references are tens of thousands of bytes long.
    SCOPED_TRACE(c.ref.substr(0, 60));
    auto r = parseNoteID(c.ref);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.id);
  }
}

TEST(ParseNoteID, Refuses) {
  struct Case {
    std::string ref;
    std::string text;
  };
  // A sign or '#' before the digits is refused, and "n/5" fails for want of its leading slash. The
  // message quotes the reference untrimmed, as " abc " shows, with tabs and quotes escaped. Out of
  // range is a separate message that quotes only the digits: "x/n/9223372036854775808-y" is one
  // above the largest id and loses its prefix and suffix.
  const std::vector<Case> cases = {
      {"abc", noMatch(R"("abc")")},
      {"", noMatch(R"("")")},
      {"#12", noMatch(R"("#12")")},
      {"-5", noMatch(R"("-5")")},
      {"+5", noMatch(R"("+5")")},
      {"n/5", noMatch(R"("n/5")")},
      {"/n/-5", noMatch(R"("/n/-5")")},
      {" abc ", noMatch(R"(" abc ")")},
      {"a\tb\"", noMatch(R"("a\tb\"")")},
      {"\xD9\xA4\xD9\xA2", noMatch("\"\xD9\xA4\xD9\xA2\"")},  // Arabic-Indic digits
      {"99999999999999999999",
       R"(note id "99999999999999999999" is out of range (the largest note id is 9223372036854775807))"},
      {"x/n/9223372036854775808-y",
       R"(note id "9223372036854775808" is out of range (the largest note id is 9223372036854775807))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = parseNoteID(c.ref);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message(), c.text);
  }

  // A run of 100,000 digits is out of range, and the message quotes it.
  const std::string huge(100000, '9');
  // The digits follow /n/ here, so the overflow is found on that path too, and the quoted number
  // must not be shortened.
  auto r = parseNoteID("/n/" + huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find('"' + huge + '"'), std::string::npos);
  EXPECT_NE(r.error().message().find("out of range"), std::string::npos);
}

TEST(EscCell, EscapesThenCutsBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is 80 bytes, counted after escaping. 79 x and a "|" escape to 81 bytes, so the cut
  // keeps the backslash and drops the bar. 79 x and a two-byte character also make 81, and only
  // the first byte, C3, survives. A newline becomes a space, but a carriage return stays.
  const std::vector<Case> cases = {
      {"a|b\nc", "a\\|b c"},
      {"keep\rcr", "keep\rcr"},
      {"", ""},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::string(80, 'x') + kEllipsis},
      // The cut comes after escaping and may split "\|" or a character.
      {std::string(79, 'x') + "|", std::string(79, 'x') + "\\" + kEllipsis},
      {std::string(79, 'x') + "\xC3\xA9", std::string(79, 'x') + "\xC3" + kEllipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escCell(c.in), c.out);
  }
}

TEST(PrettyJSON, IndentsOrReturnsUnchanged) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Text that is not one complete JSON value comes back byte for byte, including a valid object
  // with trailing text or a missing brace. Empty containers stay on one line.
  const std::vector<Case> cases = {
      {R"({"a":[1,2],"b":{}})", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {"not json", "not json"},
      {"", ""},
      {R"({"a":1} trailing)", R"({"a":1} trailing)"},
      {R"({"a":1)", R"({"a":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(prettyJSON(c.in), c.out);
  }
}

// An error without a code gets no message either, as when the reply body held no error object.
client::APIError apiError(int status, std::string code, std::string raw) {
  client::APIError e;
  e.Status = status;
  e.Code = std::move(code);
  e.Message = e.Code.empty() ? "" : "something failed";
  e.Raw = std::move(raw);
  return e;
}

TEST(ToolError, AdviceAndServerCopy) {
  const std::string conflictBody = R"({"ok":false,"current":{"rev":7}})";
  const std::string conflictCopy = "\n\nCurrent server copy:\n" + prettyJSON(conflictBody);
  const std::string revAdvice =
      "\nSomeone (or an earlier call) wrote in the meantime. Re-read the note with get_note, "
      "merge your change, then retry with the current rev.";
  const std::string badJsonAdvice =
      "\nThe server rejects unknown fields, so an extra or misspelled parameter is the usual "
      "cause.";
  struct Case {
    const char* name;
    client::APIError api;
    std::string suffix;  // what follows the APIError's own text
  };
  // Advice follows the exact code and the copy follows the status, independently: bad_json on 409
  // gets both, and a 409 without a code gets the copy alone. An empty 409 body drops the heading
  // as well. Codes are compared without folding case or trimming.
  const std::vector<Case> cases = {
      {"unauthorized", apiError(401, "unauthorized", "{}"),
       "\nLORWICK_KEY is missing, revoked, or wrong."},
      {"agent_not_allowed", apiError(403, "agent_not_allowed", "{}"),
       "\nThis is by design: an agent may write drafts, but publishing, trust levels, comments "
       "and ratings are human actions."},
      {"bad_json on 400", apiError(400, "bad_json", "{}"), badJsonAdvice},
      {"rev_conflict on 409", apiError(409, "rev_conflict", conflictBody),
       revAdvice + conflictCopy},
      {"bad_json on 409", apiError(409, "bad_json", conflictBody), badJsonAdvice + conflictCopy},
      {"409 without code", apiError(409, "", conflictBody), conflictCopy},
      {"409 non-JSON body", apiError(409, "", "<html>busy</html>"),
       "\n\nCurrent server copy:\n<html>busy</html>"},
      {"409 empty body", apiError(409, "rev_conflict", ""), revAdvice},
      {"code in other case", apiError(401, "Unauthorized", "{}"), ""},
      {"code with trailing space", apiError(401, "unauthorized ", "{}"), ""},
      {"unknown code", apiError(404, "not_found", "{}"), ""},
      {"500 keeps its body out", apiError(500, "", conflictBody), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped twice: only the service error's own text is shown.
    support::Error err("update: write: " + c.api.text(),
                       support::Error("write: " + c.api.text(), client::toError(c.api)));
    protocol::ToolResult r = toolError(err);
    EXPECT_TRUE(r.isError);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], c.api.text() + c.suffix);
    // The lookup has to reach through both wrappers. ASSERT stops the test on null before the next
    // line dereferences the pointer.
    ASSERT_NE(asAPIError(err), nullptr);
    EXPECT_EQ(asAPIError(err)->Code, c.api.Code);
  }
}

TEST(ToolError, ServerCopyCutAt4000Bytes) {
  // {"a":"x...x"} indents to 13 bytes plus the run of x.
  for (std::size_t run : {3987u, 3988u, 5000u}) {
    SCOPED_TRACE(run);
    const std::string raw = R"({"a":")" + std::string(run, 'x') + R"("})";
    const std::string pretty = prettyJSON(raw);
    // The 13 bytes are "{", a newline and two spaces (4), the key with colon, space and opening
    // quote (6), then the closing quote, a newline and "}" (3). If the indentation changed, the
    // boundary runs above would miss the limit, so this stops the test first.
    ASSERT_EQ(pretty.size(), 13 + run);
    client::APIError api = apiError(409, "rev_conflict", raw);
    protocol::ToolResult r = toolError(client::toError(api));
    ASSERT_EQ(r.texts.size(), 1u);
    const std::string marker = "\n\nCurrent server copy:\n";
    const std::size_t at = r.texts[0].find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string copy = r.texts[0].substr(at + marker.size());
    if (pretty.size() <= 4000) {
      EXPECT_EQ(copy, pretty);
    } else {
      // The ellipsis is added after the 4000 bytes and does not count towards them.
      EXPECT_EQ(copy, pretty.substr(0, 4000) + kEllipsis);
    }
  }
}

TEST(ToolError, OtherFailuresReadAsTheirMessage) {
  const support::Error plain("cannot reach http://127.0.0.1:1: connection refused");
  const support::Error wrapped("unexpected response from /api/v1/notes/1: bad (body: x)",
                               support::Error("bad"));
  // With no service error in the chain, the outermost message is the whole text. The wrapped error
  // shows that its cause "bad" is not added a second time.
  for (const support::Error& e : {plain, wrapped}) {
    SCOPED_TRACE(e.message());
    EXPECT_EQ(asAPIError(e), nullptr);
    protocol::ToolResult r = toolError(e);
    EXPECT_TRUE(r.isError);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], e.message());
  }
}

}  // namespace
}  // namespace lorwick::tools
