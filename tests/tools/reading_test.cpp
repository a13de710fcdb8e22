// get_note, get_revisions and list_my_notes against the loopback service:
// the request, the rendered Markdown, and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/handler_fixture.h"

namespace lorwick::tools {
namespace {

using fakes::Reply;

// Drives the read tools through HandlerTest's call path and compares whole texts, so a change of
// one space or line in the rendering fails. Each test queues replies on the fake service, calls a
// tool with ok or failed, then inspects the recorded requests. A reply must be queued before the
// call that uses it. The recorded requests pile up during a test, so loops look at the last one or
// at index i.
class ReadingTest : public HandlerTest {
 protected:
  // A middle dot (U+00B7) with a space on each side, written as UTF-8 bytes; it separates the
  // fields of the page's first line.
  std::string dot = " \xC2\xB7 ";
};

TEST_F(ReadingTest, NotePage) {
  // The public URL starts with the address the Client was given, which here is the fake service's
  // own, so the expected pages have to be built at run time.
  const std::string base = svc_.url();
  struct Case {
    const char* name;
    std::string note;  // the "note" member of the reply
    std::string page;
  };
  // Only the exact status "published" gives a public URL; "Published" still gets the draft line.
  // The note's own translation is found by id, so id 7 marks "en (this one)", and a list holding
  // only the note itself prints no languages line. A translation_of of 0 prints, while null does
  // not. A blank language shows as "-", but " en" keeps its space. An empty slug still leaves the
  // hyphen, as in /n/5-.
  const std::vector<Case> cases = {
      {"bare draft",
       R"({"id":42,"title":"T","status":"draft","trust_level":"ai","rev":3,"lang":"en",
           "markdown":"body\n"})",
       "# T\n\n- id 42" + dot + "rev 3" + dot + "draft" + dot + "trust: ai" + dot +
           "language: en\n- draft: only the owner can read this (write back with rev 3)\n\nbody\n"},
      {"published with every line",
       R"({"id":7,"title":"A | B","slug":"a-b","lang":"en","translation_of":0,
           "translations":[{"id":7,"lang":"en","stale":false},{"id":8,"lang":"fr","stale":true}],
           "status":"published","trust_level":"verified","rev":9,"tags":["STA","timing"],
           "sources":["s1","s2"],"markdown":"## x","summary":"never shown",
           "agent_name":"bot","updated_at":"2024-05-01T10:00:00Z"})",
       "# A | B\n\n- id 7" + dot + "rev 9" + dot + "published" + dot + "trust: verified" + dot +
           "language: en\n- tags: STA, timing\n- sources: s1; s2\n- written by: bot\n"
           "- languages: en (this one), fr STALE\n- translates: 0\n"
           "- updated: 2024-05-01T10:00:00Z\n- public URL: " +
           base + "/n/7-a-b\n\n## x"},
      {"sources without tags, stale self, blank lang, empty slug",
       R"({"id":5,"title":"t","lang":"  ","translation_of":4,"status":"published","rev":1,
           "sources":["only"],"translations":[{"id":4,"lang":"de"},{"id":5,"lang":"en","stale":true}]})",
       "# t\n\n- id 5" + dot + "rev 1" + dot + "published" + dot + "trust: " + dot +
           "language: -\n- sources: only\n- languages: de, en (this one) STALE\n"
           "- translates: 4\n- public URL: " +
           base + "/n/5-\n\n"},
      {"one translation, capitalised status, lang with a leading space",
       R"({"id":6,"title":"t","lang":" en","status":"Published","rev":2,
           "translations":[{"id":6,"lang":"en"}],"translation_of":null,"tags":null})",
       "# t\n\n- id 6" + dot + "rev 2" + dot + "Published" + dot + "trust: " + dot +
           "language:  en\n- draft: only the owner can read this (write back with rev 2)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.enqueue(Reply::json(200, R"({"note":)" + c.note + "}"));
    // The reference resolves to 42 in each case, while the replies carry ids 42, 7, 5 and 6. The
    // page must therefore take its id from the reply and the request from the argument. The spaces
    // around the URL and the capital /N/ are accepted.
    EXPECT_EQ(ok("get_note", R"({"note":" https://kb.example/N/42-some-title "})"), c.page);
    auto reqs = requests();
    // Guards the back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/api/v1/notes/42");
  }
}

TEST_F(ReadingTest, FailuresOfTheReads) {
  // A note reference that does not resolve makes no request.
  EXPECT_EQ(failed("get_note", R"({"note":"abc"})"),
            R"("abc" is not a note id; pass the number, an id-slug, or a /n/... URL)");
  EXPECT_EQ(failed("get_revisions", R"({"note":"#1"})"),
            R"("#1" is not a note id; pass the number, an id-slug, or a /n/... URL)");
  // Has to come before the first enqueue and call below, because those do reach the service.
  EXPECT_EQ(svc_.requestCount(), 0u);

  svc_.enqueue(Reply::json(404, R"({"error":{"code":"not_found","message":"no such note"}})"));
  EXPECT_EQ(failed("get_note", R"({"note":"9"})"),
            "lorwick API error (HTTP 404) not_found: no such note");
  // A successful status with an id of the wrong type: the failure arises in decoding, so the text
  // names the path and not an HTTP status.
  svc_.enqueue(Reply::json(200, R"({"note":{"id":"nine"}})"));
  // rfind with position 0 is a prefix test. The rest of the message is left open, as it comes from
  // the decoder.
  EXPECT_EQ(
      failed("get_note", R"({"note":"9"})").rfind("unexpected response from /api/v1/notes/9: ", 0),
      0u);
  // With an empty body there is neither code nor message to show, so the text stops after the
  // status.
  svc_.enqueue(Reply::json(500, ""));
  EXPECT_EQ(failed("list_my_notes", ""), "lorwick API error (HTTP 500)");
}

TEST_F(ReadingTest, Revisions) {
  svc_.enqueue(Reply::json(200, R"({"revisions":[]})"));
  EXPECT_EQ(ok("get_revisions", R"({"note":"12-x"})"), "No revisions recorded yet.");

  // The agent's name is put in brackets after the kind only when it is not empty. The note passes
  // through cell escaping, so its bar gets a backslash and its newline becomes a space, which
  // keeps the row on one line.
  svc_.enqueue(Reply::json(200, R"({"revisions":[
      {"rev":2,"editor_kind":"agent","agent_name":"bot","note":"fix | typo\nand more",
       "created_at":"2024-05-02"},
      {"rev":1,"editor_kind":"human","agent_name":"","note":"","created_at":"2024-05-01"}]})"));
  // The heading prints the parsed id, so "/n/0012" reads as 12, both here and in the request path.
  EXPECT_EQ(ok("get_revisions", R"({"note":"/n/0012"})"),
            "Revision history of note 12:\n\n| rev | by | when | note |\n|---|---|---|---|\n"
            "| 2 | agent (bot) | 2024-05-02 | fix \\| typo and more |\n"
            "| 1 | human | 2024-05-01 |  |\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/notes/12/revisions");
  EXPECT_EQ(reqs[1].target, "/api/v1/notes/12/revisions");
}

TEST_F(ReadingTest, ListQueries) {
  struct Case {
    const char* args;
    const char* target;
  };
  // A missing status becomes draft, but a single space counts as given and goes out as "+". A
  // limit of zero or less becomes 20, while 500 passes without a cap. Parameters are in
  // alphabetical order, and the argument text "null" acts like no arguments.
  const std::vector<Case> cases = {
      {"", "/api/v1/notes?limit=20&status=draft"},
      {"null", "/api/v1/notes?limit=20&status=draft"},
      {R"({"query":"sta","limit":0})", "/api/v1/notes?limit=20&q=sta&status=draft"},
      {R"({"limit":-4,"status":"all"})", "/api/v1/notes?limit=20&status=all"},
      {R"({"limit":500,"status":"published","query":"a b"})",
       "/api/v1/notes?limit=500&q=a+b&status=published"},
      {R"({"limit":1,"status":" "})", "/api/v1/notes?limit=1&status=+"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    svc_.enqueue(Reply::json(200, R"({"notes":[],"total":0})"));
    ok("list_my_notes", cases[i].args);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(reqs[i].target, cases[i].target);
  }
}

TEST_F(ReadingTest, ListTexts) {
  // A null list is treated as an empty one, even though "total" says 5. The word before "notes" is
  // the requested status, hence "No all notes".
  svc_.enqueue(Reply::json(200, R"({"notes":null,"total":5})"));
  EXPECT_EQ(ok("list_my_notes", R"({"status":"all"})"), "No all notes for this account.");
  svc_.enqueue(Reply::json(200, R"({"notes":[]})"));
  EXPECT_EQ(ok("list_my_notes", "{}"), "No draft notes for this account.");

  // The count is the list's length, not "total".
  svc_.enqueue(Reply::json(200, R"({"total":57,"notes":[
      {"id":3,"rev":4,"status":"draft","trust_level":"ai","lang":"","title":"a|b\nc",
       "updated_at":"2024-05-03"},
      {"id":2,"rev":1,"status":"published","trust_level":"proven","lang":"zh-Hans",
       "title":"plain","updated_at":""}]})"));
  // "draft" in the heading is the default filter and not a summary of the rows, one of which is
  // published. An empty language prints "-", while an empty date leaves its cell blank.
  EXPECT_EQ(ok("list_my_notes", "{}"),
            "2 draft note(s):\n\n| id | rev | status | trust | lang | title | updated |\n"
            "|---|---|---|---|---|---|---|\n"
            "| 3 | 4 | draft | ai | - | a\\|b c | 2024-05-03 |\n"
            "| 2 | 1 | published | proven | zh-Hans | plain |  |\n"
            "\nUse get_note with an id to read one in full.\n");
}

}  // namespace
}  // namespace lorwick::tools
