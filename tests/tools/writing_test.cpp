// create_draft, append_section and update_draft against the loopback
// service: validation before any request, the exact requests (method, target,
// If-Match, body bytes), at most one write per call, and the texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/handler_fixture.h"

namespace lorwick::tools {
namespace {

using fakes::Reply;

// Pins what the write tools send and in which order. create_draft posts once; append_section
// patches, after a read only when it was given no revision; update_draft reads first and then
// puts. Replies are queued in the order the tool will ask for them, so a tool that both reads and
// writes needs two. The tests compare body bytes and count requests, which would reveal a retry or
// an extra write.
class WritingTest : public HandlerTest {
 protected:
  // Doubled braces are fmt's escape for one literal brace, so note(12, 8) gives
  // {"note":{"id":12,"rev":8,...}}. The title is inserted without JSON escaping, so it must not
  // contain quotes or backslashes.
  static Reply note(int id, int rev, const char* title = "Old title") {
    return Reply::json(200, fmt::format(R"({{"note":{{"id":{},"rev":{},"title":"{}",)"
                                        R"("trust_level":"ai","lang":"en"}}}})",
                                        id, rev, title));
  }
};

// The rev 9 under "current" feeds both the hint in the error text and the indented server copy, so
// changing it means changing the expected conflict text as well.
const char* const kConflict =
    R"({"ok":false,"error":{"code":"rev_conflict","message":"stale"},"current":{"rev":9}})";

TEST_F(WritingTest, ValidationComesBeforeAnyRequest) {
  struct Case {
    const char* tool;
    const char* args;
    const char* text;
  };
  // A title or body of only whitespace counts as missing. In the last two cases both arguments are
  // bad, which shows which of the two messages wins.
  const std::vector<Case> cases = {
      {"create_draft", R"({"title":"   ","markdown":"m"})",
       "create_draft needs both a title and a markdown body"},
      {"create_draft", R"({"title":"t","markdown":""})",
       "create_draft needs both a title and a markdown body"},
      {"append_section", R"({"note":"12","markdown":" \n "})",
       "append_section needs markdown to append"},
      {"update_draft", R"({"note":"12","markdown":"","rev":3})",
       "update_draft needs the complete new body"},
      // The note reference is resolved before the body is tested.
      {"append_section", R"({"note":"abc","markdown":" "})",
       R"("abc" is not a note id; pass the number, an id-slug, or a /n/... URL)"},
      {"update_draft", R"({"note":"-5","markdown":""})",
       R"("-5" is not a note id; pass the number, an id-slug, or a /n/... URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(failed(c.tool, c.args), c.text);
  }
  EXPECT_EQ(svc_.requestCount(), 0u);
}

TEST_F(WritingTest, CreateDraft) {
  struct Case {
    const char* args;
    const char* body;
  };
  const std::vector<Case> cases = {
      {R"({"title":"T ","markdown":"## A\n<b>","tags":["STA","timing"],"agent_name":"bot"})",
       R"({"agent_name":"bot","markdown":"## A\n\u003cb\u003e","tags":["STA","timing"],"title":"T "})"},
      {R"({"title":"T","markdown":"M","tags":[],"sources":null,"lang":"","agent_name":""})",
       R"({"markdown":"M","title":"T"})"},
      {R"({"title":"T","markdown":"M","sources":["a","b"],"lang":"fr"})",
       R"({"lang":"fr","markdown":"M","sources":["a","b"],"title":"T"})"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    svc_.enqueue(note(31, 1));
    // Number, revision, trust and language all come from the reply, so the text is the same for
    // each case, even the one that sent "fr".
    EXPECT_EQ(ok("create_draft", cases[i].args),
              "Created draft 31 (rev 1, trust ai, language en).\n"
              "Record the id and rev: later edits need them.\n"
              "It is NOT public -- a human publishes it from the web UI after review; do not "
              "claim otherwise.");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/v1/notes");
    EXPECT_EQ(reqs[i].body, cases[i].body);
  }

  // Members missing from the reply print as zeros and empty texts.
  svc_.enqueue(Reply::json(200, R"({"note":{}})"));
  EXPECT_EQ(ok("create_draft", R"({"title":"T","markdown":"M"})"),
            "Created draft 0 (rev 0, trust , language ).\n"
            "Record the id and rev: later edits need them.\n"
            "It is NOT public -- a human publishes it from the web UI after review; do not "
            "claim otherwise.");
}

TEST_F(WritingTest, AppendWithRevisionWritesOnce) {
  // One reply is enough: with a revision given, the tool has no need to read the note first. The
  // rev 8 of this reply is the one the text reports.
  svc_.enqueue(note(12, 8));
  EXPECT_EQ(ok("append_section",
               R"({"note":"12-title","markdown":"text","anchor":"## Pitfalls","rev":7})"),
            "Appended to note 12 under ## Pitfalls; it is now rev 8.");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/api/v1/notes/12");
  EXPECT_EQ(reqs[0].body, R"({"anchor":"## Pitfalls","markdown":"text","mode":"append","rev":7})");
  // An append carries its revision in the body alone; update_draft sends it in both the body and
  // If-Match.
  EXPECT_FALSE(reqs[0].hasHeader("If-Match"));
}

TEST_F(WritingTest, AppendWithoutRevisionReadsFirst) {
  // A rev of 0 means the same as no rev, and an empty anchor the same as none: it is left out of
  // the body and the text says "at the end".
  for (const char* args : {R"({"note":"12","markdown":"text"})",
                           R"({"note":"12","markdown":"text","rev":0,"anchor":""})"}) {
    SCOPED_TRACE(args);
    // Both rounds share one fake service, so indexes are taken relative to the count before the
    // call.
    const std::size_t before = svc_.requestCount();
    // The first reply answers the read and the second the write. The two revisions differ so that
    // a mix-up shows: 5 must appear in the PATCH body and 6 in the text.
    svc_.enqueue(note(12, 5));
    svc_.enqueue(note(12, 6));
    EXPECT_EQ(ok("append_section", args), "Appended to note 12 at the end; it is now rev 6.");
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].method, "GET");
    EXPECT_EQ(reqs[before].target, "/api/v1/notes/12");
    EXPECT_EQ(reqs[before + 1].method, "PATCH");
    EXPECT_EQ(reqs[before + 1].body, R"({"markdown":"text","mode":"append","rev":5})");
  }
}

TEST_F(WritingTest, FailedReadOrWriteIsNotRetried) {
  // The read fails: nothing is written.
  svc_.enqueue(Reply::json(404, R"({"error":{"code":"not_found","message":"gone"}})"));
  EXPECT_EQ(failed("append_section", R"({"note":"12","markdown":"x"})"),
            "lorwick API error (HTTP 404) not_found: gone");
  svc_.enqueue(Reply::json(404, R"({"error":{"code":"not_found","message":"gone"}})"));
  // Both rev and title are given here, and update_draft still reads, so the 404 for that read ends
  // the call.
  EXPECT_EQ(failed("update_draft", R"({"note":"12","markdown":"x","rev":3,"title":"t"})"),
            "lorwick API error (HTTP 404) not_found: gone");
  // One request for each of the two calls: no second attempt at the read, and no write after it.
  EXPECT_EQ(svc_.requestCount(), 2u);

  // A conflict on the write: one error result with advice and server copy.
  const std::string conflictText =
      "lorwick API error (HTTP 409) rev_conflict: stale | hint: the note is now at rev 9 -- "
      "re-read it and retry with that rev\n"
      "Someone (or an earlier call) wrote in the meantime. Re-read the note with get_note, merge "
      "your change, then retry with the current rev.\n\nCurrent server copy:\n"
      "{\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"rev_conflict\",\n    \"message\": "
      "\"stale\"\n  },\n  \"current\": {\n    \"rev\": 9\n  }\n}";
  svc_.enqueue(Reply::json(409, kConflict));
  // With rev 7 given there is no read, so the single queued 409 answers the PATCH itself.
  EXPECT_EQ(failed("append_section", R"({"note":"12","markdown":"x","rev":7})"), conflictText);
  // update_draft reads before it writes, so a good reply has to precede the conflict. The read
  // says rev 8 while the expected text says 9, which shows that the hint comes from the conflict
  // body.
  svc_.enqueue(note(12, 8));
  svc_.enqueue(Reply::json(409, kConflict));
  EXPECT_EQ(failed("update_draft", R"({"note":"12","markdown":"x"})"), conflictText);

  auto reqs = requests();
  // Two failed reads, one PATCH, then a GET and a PUT make five. A retry after either conflict
  // would raise the count.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[4].method, "PUT");
}

TEST_F(WritingTest, UpdateAlwaysReadsThenPutsWithIfMatch) {
  struct Case {
    const char* args;
    const char* ifMatch;
    const char* body;
    const char* text;
  };
  // A positive rev from the caller is sent even when the read reports 10, so an outdated edit can
  // be refused by the service. A missing or negative rev uses the read's 10. An empty list is sent
  // as [], while null or a missing list is left out. Without a usable title the one from the read
  // is sent, so the PUT still carries a title.
  const std::vector<Case> cases = {
      {R"({"note":"12","markdown":"new","rev":7,"title":"New"})", "7",
       R"({"markdown":"new","rev":7,"title":"New"})",
       "Updated note 12; it is now rev 11 (based on rev 7)."},
      // Blank title: the read title; no rev: the read revision.
      {R"({"note":"12","markdown":"new","title":"  ","tags":null})", "10",
       R"({"markdown":"new","rev":10,"title":"Old title"})",
       "Updated note 12; it is now rev 11 (based on rev 10)."},
      {R"({"note":"/n/12","markdown":"new","rev":-2,"tags":[],"sources":[]})", "10",
       R"({"markdown":"new","rev":10,"sources":[],"tags":[],"title":"Old title"})",
       "Updated note 12; it is now rev 11 (based on rev 10)."},
      {R"({"note":"12","markdown":"new","rev":5,"tags":["a"],"lang":"de","agent_name":"bot"})", "5",
       R"({"agent_name":"bot","lang":"de","markdown":"new","rev":5,"tags":["a"],"title":"Old title"})",
       "Updated note 12; it is now rev 11 (based on rev 5)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::size_t before = svc_.requestCount();
    // Revision 10 answers the read and 11 the write. Since 10 differs from the callers' 7 and 5,
    // the expected values show which source was used.
    svc_.enqueue(note(12, 10));
    svc_.enqueue(note(12, 11));
    EXPECT_EQ(ok("update_draft", c.args), c.text);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].method, "GET");
    EXPECT_EQ(reqs[before].target, "/api/v1/notes/12");
    const auto& put = reqs[before + 1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/api/v1/notes/12");
    // The header holds the bare number without quotes and must match the rev in the body.
    // Comparing with an optional makes a missing header fail the check too.
    EXPECT_EQ(put.header("If-Match"), std::optional<std::string>(c.ifMatch));
    EXPECT_EQ(put.body, c.body);
  }
}

}  // namespace
}  // namespace lorwick::tools
