// list_translation_tasks and complete_translation against the loopback
// service: queries, the count deciding the text, the completion body and
// texts, and validation before any request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/handler_fixture.h"

namespace lorwick::tools {
namespace {

using fakes::Reply;

// Covers both ends of the translation work: listing the waiting tasks and handing in a finished
// text. Listing sends a GET and builds its text from the reply's count and rows. Completing
// validates its arguments, then sends one POST with the task id in the path and the remaining
// values in the body. Requests accumulate within a test, so index i belongs to case i.
class TranslationTest : public HandlerTest {};

const char* const kNothingWaiting =
    "No translations are waiting. The platform queues one when a note is published and the "
    "account has asked for other languages (Settings -> automatic translations).";
// Header and footer are kept apart from the rows because both still print when the count is
// positive but the list is empty.
const char* const kHead = "| task | note | rev | from | to | title |\n|---|---|---|---|---|---|\n";
const char* const kFooter =
    "\nFor each one: get_note the original, translate its markdown into the target language "
    "yourself, then complete_translation with source_rev set to the revision you read. The "
    "result is a draft -- a human publishes it.\n";

TEST_F(TranslationTest, ListQueries) {
  struct Case {
    const char* args;
    const char* target;
  };
  // Without a positive limit no parameter is sent, yet the "?" stays at the end of the target.
  // Unlike list_my_notes, no default limit is filled in.
  const std::vector<Case> cases = {
      {"", "/api/v1/translation_tasks?"},
      {R"({"limit":0})", "/api/v1/translation_tasks?"},
      {R"({"limit":-1})", "/api/v1/translation_tasks?"},
      {R"({"limit":5})", "/api/v1/translation_tasks?limit=5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    svc_.enqueue(Reply::json(200, R"({"tasks":[],"count":0})"));
    EXPECT_EQ(ok("list_translation_tasks", cases[i].args), kNothingWaiting);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, cases[i].target);
  }
}

TEST_F(TranslationTest, CountDecidesTheText) {
  // The two rows differ in their blank languages: a blank source prints "-", while an empty target
  // leaves the cell empty. The bar in the title is escaped, and the url member is not shown.
  const std::string two =
      R"([{"id":1,"note_id":10,"title":"A|B","note_rev":3,"source_lang":" ","target_lang":"fr",
          "url":"https://kb.example/t/1"},
         {"id":2,"note_id":11,"title":"C","note_rev":4,"source_lang":"en","target_lang":""}])";
  const std::string rows =
      "| 1 | 10 | 3 | - | fr | A\\|B |\n"
      "| 2 | 11 | 4 | en |  | C |\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string text;
  };
  // The reply's count decides, not the list's length. A count of 0 or none at all hides the two
  // entries, a count of 3 heads a table of two rows, and a count of 2 with no entries prints
  // header and footer with nothing between.
  const std::vector<Case> cases = {
      {"count 0 with entries", R"({"count":0,"tasks":)" + two + "}", kNothingWaiting},
      {"count missing", R"({"tasks":)" + two + "}", kNothingWaiting},
      {"count above the entries", R"({"count":3,"tasks":)" + two + "}",
       std::string("3 translation task(s):\n\n") + kHead + rows + kFooter},
      {"count without entries", R"({"count":2,"tasks":[]})",
       std::string("2 translation task(s):\n\n") + kHead + kFooter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.enqueue(Reply::json(200, c.reply));
    EXPECT_EQ(ok("list_translation_tasks", "{}"), c.text);
  }
}

TEST_F(TranslationTest, CompleteValidationBeforeAnyRequest) {
  struct Case {
    const char* args;
    const char* text;
  };
  // The first case breaks both rules, and the task message wins, so the id is tested before the
  // markdown. Zero and negative ids are refused alike, and markdown of only whitespace counts as
  // missing.
  const std::vector<Case> cases = {
      {R"({"task":0,"markdown":" "})",
       "complete_translation needs the task id from list_translation_tasks"},
      {R"({"task":-3,"markdown":"m"})",
       "complete_translation needs the task id from list_translation_tasks"},
      {R"({"task":4,"markdown":"\t\n"})", "complete_translation needs the translated markdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(failed("complete_translation", c.args), c.text);
  }
  // Nothing was queued above, so a call that got past validation would show up here as a request.
  EXPECT_EQ(svc_.requestCount(), 0u);
}

TEST_F(TranslationTest, Complete) {
  struct Case {
    const char* args;
    std::string reply;
    const char* body;
    const char* text;
  };
  // Empty texts and a source_rev of 0 are left out of the body, but a title of one space is sent
  // as it is. When the reply's message is empty the text falls back to "Draft 91 created.", using
  // the id from the reply; otherwise the message is used. The line saying the draft is not public
  // follows in both cases.
  const std::vector<Case> cases = {
      {R"({"task":7,"markdown":"Bonjour","title":" ","source_rev":3,"agent_name":"bot"})",
       R"({"message":"","note":{"id":91}})",
       R"({"agent_name":"bot","markdown":"Bonjour","source_rev":3,"title":" "})",
       "Draft 91 created.\nIt is NOT public: a human reviews and publishes it."},
      {R"({"task":7,"markdown":"Bonjour","title":"","source_rev":0})",
       R"({"message":"Translation saved as draft 92.","note":{"id":92}})",
       R"({"markdown":"Bonjour"})",
       "Translation saved as draft 92.\nIt is NOT public: a human reviews and publishes it."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    svc_.enqueue(Reply::json(200, cases[i].reply));
    EXPECT_EQ(ok("complete_translation", cases[i].args), cases[i].text);
    auto reqs = requests();
    // One POST per call, with no read before it.
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/api/v1/translation_tasks/7/complete");
    // Compared as bytes, so the alphabetical order of the members matters. The task id appears
    // only in the path.
    EXPECT_EQ(reqs[i].body, cases[i].body);
  }

  // A refusal by the service gets its advice after the service's own text, just as in the other
  // tools.
  svc_.enqueue(Reply::json(403, R"({"error":{"code":"agent_not_allowed","message":"no"}})"));
  EXPECT_EQ(failed("complete_translation", R"({"task":7,"markdown":"x"})"),
            "lorwick API error (HTTP 403) agent_not_allowed: no\nThis is by design: an agent may "
            "write drafts, but publishing, trust levels, comments and ratings are human actions.");
}

}  // namespace
}  // namespace lorwick::tools
