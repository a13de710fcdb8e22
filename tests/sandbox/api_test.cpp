// The sandbox's REST rules, exercised over loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/start_line.h"
#include "sandbox_harness.h"
#include "support/text.h"

namespace lorwick::sandbox::testing {
namespace {

// Keeps the list's order, so callers can check ranking as well as membership. A value that is not
// an array gives an empty vector. The argument must exist: callers dereference what find returns
// before this guard can help.
std::vector<std::int64_t> idsOf(const json::Value& list) {
  std::vector<std::int64_t> out;
  if (!list.isArray()) return out;
  for (const auto& e : list.asArray()) out.push_back(intOf(e, "id"));
  return out;
}

// Goes through the JSON writer so that quotes and line breaks in the markdown are escaped. Unlike
// appendBody, it writes rev even when it is 0, which the "rev 0" conflict case depends on.
std::string noteBody(std::int64_t rev, const std::string& markdown) {
  json::Value v = json::Value::object();
  v.set("markdown", json::Value(markdown));
  v.set("rev", json::Value(rev));
  return json::write(v);
}

// A rev of 0 or less and an empty anchor are left out of the body, not sent as such. appendBody(0,
// "last", "") therefore holds just mode and markdown: an append to the end with no revision named.
std::string appendBody(std::int64_t rev, const std::string& markdown, const std::string& anchor) {
  json::Value v = json::Value::object();
  v.set("mode", json::Value("append"));
  v.set("markdown", json::Value(markdown));
  if (rev > 0) v.set("rev", json::Value(rev));
  if (!anchor.empty()) v.set("anchor", json::Value(anchor));
  return json::write(v);
}

// path(7) gives /api/v1/notes/7, and path(7, "/revisions") gives /api/v1/notes/7/revisions. The
// suffix has to bring its own slash.
std::string path(std::int64_t id, const std::string& suffix = "") {
  return "/api/v1/notes/" + std::to_string(id) + suffix;
}

// --- Keys ---

TEST_F(SandboxTest, KeysDecideWhoMayCallWhat) {
  const std::string alice = account("alice");
  // Gives a key that was once valid and then withdrawn, a different case from one that was never
  // issued. Alice's first key is used after the revocation, so the table also shows that revoking
  // one key leaves the account's others working.
  auto spare = store().addKey("alice", "spare");
  ASSERT_TRUE(spare.has_value());
  ASSERT_TRUE(store().revokeKey("alice", "spare").has_value());
  const std::string revoked = *spare;
  const std::string unknown = "lwsk_00000000000000000000000000000000";
  const std::string note = R"({"title":"t","markdown":"m"})";

  // An empty code means the reply must carry no error code, as in the rows that expect 200.
  struct Case {
    const char* name;
    std::string method, target, auth;  // auth: the whole Authorization value, "" for none
    int status;
    std::string code;
  };
  // Rows share a target and vary the header, so a difference in the outcome comes from the key.
  // For /api/v1/me, alice's key passes after "Bearer " and after "bearer" with two blanks, while
  // the same key after "Basic " is refused.
  const std::vector<Case> cases = {
      {"ping needs nothing", "GET", "/api/v1/ping", "", 200, ""},
      {"ping ignores a bad key", "GET", "/api/v1/ping", "Bearer " + unknown, 200, ""},
      {"public search needs no key", "GET", "/api/v1/search?q=x", "", 200, ""},
      {"a wrong key fails even where none is needed", "GET", "/api/v1/search?q=x",
       "Bearer " + unknown, 401, "unauthorized"},
      {"search scope mine needs a key", "GET", "/api/v1/search?q=x&scope=mine", "", 401,
       "unauthorized"},
      {"search scope all needs a key", "GET", "/api/v1/search?q=x&scope=all", "", 401,
       "unauthorized"},
      {"me needs a key", "GET", "/api/v1/me", "", 401, "unauthorized"},
      {"me with the key", "GET", "/api/v1/me", "Bearer " + alice, 200, ""},
      {"scheme in any letter case", "GET", "/api/v1/me", "bearer  " + alice, 200, ""},
      {"revoked key", "GET", "/api/v1/me", "Bearer " + revoked, 401, "unauthorized"},
      {"unknown key", "GET", "/api/v1/me", "Bearer " + unknown, 401, "unauthorized"},
      {"not a bearer key", "GET", "/api/v1/me", "Basic " + alice, 401, "unauthorized"},
      {"bearer without a key", "GET", "/api/v1/me", "Bearer ", 401, "unauthorized"},
      {"listing needs a key", "GET", "/api/v1/notes", "", 401, "unauthorized"},
      {"tasks need a key", "GET", "/api/v1/translation_tasks", "", 401, "unauthorized"},
      {"creating needs a key", "POST", "/api/v1/notes", "", 401, "unauthorized"},
      {"creating with a revoked key", "POST", "/api/v1/notes", "Bearer " + revoked, 401,
       "unauthorized"},
      {"completing needs a key", "POST", "/api/v1/translation_tasks/1/complete", "", 401,
       "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    // A row with "" sends no Authorization header at all, which is not the same request as one
    // with an empty header.
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    // The key argument stays empty because the table supplies the raw header; that is what lets a
    // row use a wrong scheme. The POST rows carry a body that would make a valid note, so a
    // refused creation can be put down to the key alone.
    Reply r =
        request(c.method, c.target, "", c.method == "GET" ? std::nullopt : std::optional(note), h);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
    // No reply ever carries a key back.
    EXPECT_EQ(r.body.find("lwsk_"), std::string::npos) << r.body;
  }
  // Nothing was created by the refused writes.
  EXPECT_EQ(intOf(get("/api/v1/notes?status=all", alice).json, "total"), 0);
}

// A revoked key has to stay in the listing, flagged as such, rather than disappear. The checks by
// index rely on the keys coming in the order they were made: the account's own k1, then old.
TEST_F(SandboxTest, MeListsTheAccountAndItsKeys) {
  const std::string key = account("alice", {"fr"});
  ASSERT_TRUE(store().addKey("alice", "old").has_value());
  ASSERT_TRUE(store().revokeKey("alice", "old").has_value());
  Reply r = get("/api/v1/me", key);
  // Stops the test on a failed status, because the lines below dereference what find returns and
  // an error body need not have those members.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(textOf(*r.json.find("user"), "uname"), "alice");
  const auto& keys = r.json.find("keys")->asArray();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(textOf(keys[0], "name"), "k1");
  EXPECT_FALSE(keys[0].find("revoked")->asBool());
  EXPECT_EQ(textOf(keys[1], "name"), "old");
  EXPECT_TRUE(keys[1].find("revoked")->asBool());

  Reply ping = get("/api/v1/ping");
  EXPECT_TRUE(ping.json.find("ok")->asBool());
  EXPECT_EQ(textOf(ping.json, "env"), "sandbox");
  EXPECT_FALSE(textOf(ping.json, "version").empty());
}

// --- Notes ---

TEST_F(SandboxTest, CreateReturnsANewDraft) {
  const std::string key = account("alice");
  // The input is picked so that each clean-up step shows. "Setup & Hold" becomes setup-hold, with
  // the ampersand and its blanks turned into a single hyphen. The tags lose their outer blanks and
  // the second STA, keeping first-seen order, and the opening paragraph becomes the summary.
  Reply r =
      request("POST", "/api/v1/notes", key,
              R"({"title":"Setup & Hold","markdown":"Intro para.\n\n## A\n\nx",)"
              R"("tags":["STA"," timing ","STA"],"sources":["https://x"],"agent_name":"bot"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const json::Value& n = r.note();
  EXPECT_GT(intOf(n, "id"), 0);
  EXPECT_EQ(textOf(n, "slug"), "setup-hold");
  EXPECT_EQ(textOf(n, "status"), "draft");
  EXPECT_EQ(textOf(n, "trust_level"), "ai");
  EXPECT_EQ(intOf(n, "rev"), 1);
  EXPECT_EQ(textOf(n, "lang"), "en");  // the account's interface language
  // The member has to be present and null for an original note. Leaving it out of the reply would
  // make find return nothing to dereference.
  EXPECT_TRUE(n.find("translation_of")->isNull());
  EXPECT_EQ(json::write(*n.find("tags")), R"(["STA","timing"])");
  EXPECT_EQ(json::write(*n.find("sources")), R"(["https://x"])");
  EXPECT_EQ(textOf(n, "summary"), "Intro para.");
  EXPECT_EQ(textOf(n, "agent_name"), "bot");
  EXPECT_EQ(textOf(n, "updated_at").size(), 20u);  // 2006-01-02T15:04:05Z
  // A note without translations still lists itself as its one language version, so clients can
  // read the list the same way in both cases.
  ASSERT_EQ(n.find("translations")->asArray().size(), 1u);
  EXPECT_EQ(intOf(n.find("translations")->asArray()[0], "id"), intOf(n, "id"));
}

// Runs the same probes twice around a single publish: once while the note is a draft, once when it
// is public. The second pass shows that the refusals of the first came from the draft status and
// not from the viewers.
TEST_F(SandboxTest, DraftsAreVisibleToTheirOwnerOnly) {
  const std::string alice = account("alice");
  const std::string bob = account("bob");
  const std::int64_t id = intOf(createNote(alice, "Secret plan", "the plan"), "id");

  struct Viewer {
    const char* name;
    std::string key;
    // Applies to the draft alone; once the note is published, check expects every viewer to see
    // it.
    bool sees;
  };
  const std::vector<Viewer> viewers = {
      {"owner", alice, true}, {"another account", bob, false}, {"no key", "", false}};
  auto check = [&](bool published) {
    for (const auto& v : viewers) {
      SCOPED_TRACE(std::string(v.name) + (published ? ", published" : ", draft"));
      bool sees = published || v.sees;
      Reply note = get(path(id), v.key);
      // A hidden draft answers 404 and not_found, just as an unknown id does, instead of 403,
      // which would reveal that the note exists.
      EXPECT_EQ(note.status, sees ? 200 : 404) << note.body;
      if (!sees) {
        EXPECT_EQ(note.code(), "not_found");
      }
      EXPECT_EQ(get(path(id, "/revisions"), v.key).status, sees ? 200 : 404);
      // Scope "all" is refused without a key, so the viewer without one has to search with
      // "public" to get a hit list at all.
      std::string scope = v.key.empty() ? "public" : "all";
      Reply hits = get("/api/v1/search?format=json&q=plan&scope=" + scope, v.key);
      EXPECT_EQ(idsOf(*hits.json.find("hits")).size(), sees ? 1u : 0u) << hits.body;
      // The page under /n/ is fetched without a key on every turn, so for a draft it is 404 even
      // when the viewer is the owner.
      EXPECT_EQ(get("/n/" + std::to_string(id) + "-secret-plan").status, published ? 200 : 404);
    }
  };
  check(false);
  ASSERT_TRUE(store().publish(id).has_value());
  check(true);
}

// Takes one note through create, append and replace, which must give revisions 1, 2 and 3. Each
// write names the revision the one before it produced, and the history is expected newest first.
TEST_F(SandboxTest, EveryWriteAddsARevision) {
  const std::string key = account("alice");
  const std::int64_t id =
      intOf(createNote(key, "T", "## A\n\none\n", R"("agent_name":"w1")"), "id");
  Reply a = request("PATCH", path(id), key, appendBody(1, "two", "## A"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(intOf(a.note(), "rev"), 2);
  Reply p =
      request("PUT", path(id), key, R"({"title":"T2","markdown":"new","rev":2,"agent_name":"w2"})");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(intOf(p.note(), "rev"), 3);
  EXPECT_EQ(textOf(p.note(), "title"), "T2");

  Reply revs = get(path(id, "/revisions"), key);
  ASSERT_EQ(revs.status, 200);
  const auto& list = revs.json.find("revisions")->asArray();
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {3, "replaced title and body"}, {2, "appended under ## A"}, {1, "created"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(intOf(list[i], "rev"), want[i].first);
    EXPECT_EQ(textOf(list[i], "note"), want[i].second);
    EXPECT_EQ(textOf(list[i], "editor_kind"), "agent");
    EXPECT_FALSE(textOf(list[i], "created_at").empty());
  }
  // The append sent no agent_name, so just the two revisions whose writes named one are compared.
  // Each keeps its own name; the later w2 does not overwrite w1.
  EXPECT_EQ(textOf(list[0], "agent_name"), "w2");
  EXPECT_EQ(textOf(list[2], "agent_name"), "w1");
}

TEST_F(SandboxTest, StaleRevisionIsAConflictCarryingTheCurrentNote) {
  const std::string key = account("alice");
  const std::int64_t id = intOf(createNote(key, "T", "v1"), "id");
  // Moves the note to revision 2, which fixes the meaning of the numbers in the table: 1 is stale,
  // 2 is current and 9 is ahead.
  ASSERT_EQ(request("PUT", path(id), key, noteBody(1, "v2")).status, 200);  // now rev 2

  struct Case {
    const char* name;
    std::string method, body;
    httplib::Headers headers;
    int status;
    std::string code;
  };
  // A revision that differs in either direction is a conflict (409), none at all is 428, and one
  // that is unreadable, zero or contradictory is 400. In the rows built with noteBody(2, ...) the
  // body is current and the header alone is at fault, so a bad If-Match must not be ignored in
  // favour of a good rev.
  const std::vector<Case> cases = {
      {"PUT with a stale body rev", "PUT", noteBody(1, "lost"), {}, 409, "rev_conflict"},
      {"PUT with a stale If-Match",
       "PUT",
       R"({"markdown":"lost"})",
       {{"If-Match", "1"}},
       409,
       "rev_conflict"},
      {"PUT with a stale quoted If-Match",
       "PUT",
       R"({"markdown":"lost"})",
       {{"If-Match", "\"1\""}},
       409,
       "rev_conflict"},
      {"PUT from the future", "PUT", noteBody(9, "lost"), {}, 409, "rev_conflict"},
      {"PATCH with a stale rev", "PATCH", appendBody(1, "lost", ""), {}, 409, "rev_conflict"},
      {"PUT without any rev", "PUT", R"({"markdown":"lost"})", {}, 428, "rev_required"},
      {"rev and If-Match disagree",
       "PUT",
       noteBody(2, "lost"),
       {{"If-Match", "1"}},
       400,
       "bad_request"},
      {"If-Match that is no number",
       "PUT",
       noteBody(2, "lost"),
       {{"If-Match", "abc"}},
       400,
       "bad_request"},
      {"rev 0", "PUT", noteBody(0, "lost"), {}, 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request(c.method, path(id), key, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
    const json::Value* current = r.json.find("current");
    // A conflict hands back the stored note, so a client can redo its change on top of it without
    // another read. The other refusals must not include it.
    if (c.status == 409) {
      ASSERT_NE(current, nullptr) << r.body;
      EXPECT_EQ(intOf(*current, "rev"), 2);
      EXPECT_EQ(textOf(*current, "markdown"), "v2");
      EXPECT_FALSE(textOf(*r.json.find("error"), "message").empty());
    } else {
      EXPECT_EQ(current, nullptr);
    }
  }
  // All the refused bodies say "lost", so v2 at revision 2 shows that none was written, not even
  // one that was answered with an error.
  Reply after = get(path(id), key);
  EXPECT_EQ(intOf(after.note(), "rev"), 2);
  EXPECT_EQ(textOf(after.note(), "markdown"), "v2");
  // A write based on the current revision (here through If-Match alone)
  // goes through.
  Reply ok = request("PUT", path(id), key, R"({"markdown":"v3"})", {{"If-Match", "2"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(intOf(ok.note(), "rev"), 3);
}

TEST_F(SandboxTest, AppendGoesUnderAnExistingHeadingOnly) {
  const std::string key = account("alice");
  const std::int64_t id =
      intOf(createNote(key, "T", "Intro\n\n## Setup\n\nold\n\n## Pitfalls\n\np\n"), "id");

  // The new text belongs at the end of the Setup section: after "old" and before the next heading,
  // with a blank line on each side, not straight below the heading it names.
  Reply under = request("PATCH", path(id), key, appendBody(1, "added", "## Setup"));
  ASSERT_EQ(under.status, 200) << under.body;
  EXPECT_EQ(textOf(under.note(), "markdown"),
            "Intro\n\n## Setup\n\nold\n\nadded\n\n## Pitfalls\n\np\n");

  // Without a rev an append goes on top of whatever is current.
  Reply end = request("PATCH", path(id), key, appendBody(0, "last", ""));
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_EQ(intOf(end.note(), "rev"), 3);
  EXPECT_TRUE(textOf(end.note(), "markdown").ends_with("## Pitfalls\n\np\n\nlast\n"));

  // Sends the current revision, 3, so the anchor is the one thing that can fail. The hint has to
  // name a heading the note does have, which gives the caller something to retry with.
  Reply missing = request("PATCH", path(id), key, appendBody(3, "x", "## Nowhere"));
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_EQ(missing.code(), "anchor_not_found");
  EXPECT_NE(textOf(*missing.json.find("error"), "hint").find("## Pitfalls"), std::string::npos);
  EXPECT_EQ(intOf(get(path(id), key).note(), "rev"), 3);

  // The revision and the text are fine here; the refusal is for the mode alone.
  Reply mode = request("PATCH", path(id), key, R"({"mode":"prepend","markdown":"x","rev":3})");
  EXPECT_EQ(mode.status, 400);
  EXPECT_EQ(mode.code(), "bad_request");
}

// The refusal depends on what the caller may see. Bob can read the published note, so changing it
// is forbidden; the draft is hidden from him, so it is not_found, the same as an id that does not
// exist.
TEST_F(SandboxTest, AgentsChangeOnlyTheirOwnAccountsNotes) {
  const std::string alice = account("alice");
  const std::string bob = account("bob");
  const std::int64_t published = intOf(createNote(alice, "Pub", "p"), "id");
  const std::int64_t draft = intOf(createNote(alice, "Draft", "d"), "id");
  ASSERT_TRUE(store().publish(published).has_value());

  // Revision 1 is the current one in these writes, so ownership is what they fail on and not a
  // conflict.
  EXPECT_EQ(request("PUT", path(published), bob, noteBody(1, "x")).code(), "forbidden");
  EXPECT_EQ(request("PATCH", path(published), bob, appendBody(1, "x", "")).status, 403);
  EXPECT_EQ(request("PUT", path(draft), bob, noteBody(1, "x")).code(), "not_found");
  EXPECT_EQ(request("PUT", path(999), alice, noteBody(1, "x")).status, 404);
  EXPECT_EQ(intOf(get(path(published)).note(), "rev"), 1);
}

// Trust belongs to the text that was judged. After an agent's edit the level falls from proven
// back to ai, while the note stays published with its new text.
TEST_F(SandboxTest, AnAgentsChangeResetsTheTrustLevel) {
  const std::string key = account("alice");
  const std::int64_t id = intOf(createNote(key, "T", "body"), "id");
  ASSERT_TRUE(store().publish(id).has_value());
  ASSERT_TRUE(store().setTrust(id, "proven").has_value());
  EXPECT_EQ(textOf(get(path(id)).note(), "trust_level"), "proven");
  // Revision 1 is still accepted after the publish and the trust change, so neither of those may
  // count as a revision.
  Reply r = request("PATCH", path(id), key, appendBody(1, "more", ""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(textOf(r.note(), "trust_level"), "ai");
  EXPECT_EQ(textOf(r.note(), "status"), "published");
}

// Three kinds of refusal are kept apart. A wrong shape, type or field name is bad_json, a field
// reserved for humans is agent_not_allowed, and a well-formed body with a missing or unusable
// value is bad_request.
TEST_F(SandboxTest, BodiesAreCheckedStrictly) {
  const std::string key = account("alice");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  // Past the first three rows each body has one thing wrong. A title of 7 is bad_json because its
  // type is wrong, whereas an absent or blank title is bad_request.
  const std::vector<Case> cases = {
      {"not JSON", "{title:", 400, "bad_json"},
      {"empty", "", 400, "bad_json"},
      {"an array", "[]", 400, "bad_json"},
      {"unknown field", R"({"title":"t","markdown":"m","colour":"red"})", 400, "bad_json"},
      {"field names are exact", R"({"Title":"t","markdown":"m"})", 400, "bad_json"},
      {"string as a list", R"({"title":"t","markdown":"m","tags":"STA"})", 400, "bad_json"},
      {"number in a list", R"({"title":"t","markdown":"m","tags":[1]})", 400, "bad_json"},
      {"number as text", R"({"title":7,"markdown":"m"})", 400, "bad_json"},
      {"status is for humans", R"({"title":"t","markdown":"m","status":"published"})", 403,
       "agent_not_allowed"},
      {"trust is for humans", R"({"title":"t","markdown":"m","trust_level":"proven"})", 403,
       "agent_not_allowed"},
      {"missing title", R"({"markdown":"m"})", 400, "bad_request"},
      {"blank title", R"({"title":"  ","markdown":"m"})", 400, "bad_request"},
      {"blank body", R"({"title":"t","markdown":"\n"})", 400, "bad_request"},
      {"bad language tag", R"({"title":"t","markdown":"m","lang":"en_US"})", 400, "bad_request"},
      {"blank tag", R"({"title":"t","markdown":"m","tags":[" "]})", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = request("POST", "/api/v1/notes", key, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_FALSE(r.json.find("ok")->asBool());
  }
  EXPECT_EQ(intOf(get("/api/v1/notes?status=all", key).json, "total"), 0);

  // The same strictness on the other writes; a rev must be a whole number.
  const std::int64_t id = intOf(createNote(key, "T", "m"), "id");
  // Revision 1 is current here, so "1" and 1.5 must be refused for their type instead of being
  // parsed or rounded into a match. The field mode belongs to PATCH, which makes it an unknown
  // field on PUT.
  const std::vector<Case> writes = {
      {"PUT rev as text", R"({"markdown":"m","rev":"1"})", 400, "bad_json"},
      {"PUT rev with a fraction", R"({"markdown":"m","rev":1.5})", 400, "bad_json"},
      {"PUT unknown field", R"({"markdown":"m","rev":1,"mode":"append"})", 400, "bad_json"},
      {"PUT status", R"({"markdown":"m","rev":1,"status":"published"})", 403, "agent_not_allowed"},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    Reply r = request("PUT", path(id), key, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code);
  }
  EXPECT_EQ(intOf(get(path(id), key).note(), "rev"), 1);
}

// --- Search and lists ---

class SandboxSearchTest : public SandboxTest {
 protected:
  // Overriding SetUp replaces the base version, so that has to be called explicitly, and before
  // the fixtures here use the harness.
  void SetUp() override {
    SandboxTest::SetUp();
    alice = account("alice");
    bob = account("bob");
    // The order of creation matters: closure, crossing, draft, chinese. The expectations on newest
    // first in the search and list tests depend on it, so a note inserted in between changes them.
    closure = publish(alice, "Timing closure", "Fix setup first.", R"("tags":["STA"])", "verified");
    // Has "TIMING" in its body and not in its title, which makes it a lower-ranked hit for
    // "timing" and a check that letter case is ignored.
    crossing =
        publish(alice, "Clock crossing", "Crossings break TIMING too.", R"("tags":["CDC"])", "");
    draft = intOf(createNote(alice, "Timing draft", "unfinished", R"("tags":["STA"])"), "id");
    // Tagged "sta" in small letters, so that a search for tag=STA must leave it out.
    chinese = publish(bob, "时序 分析", "中文 timing 笔记", R"("tags":["sta"],"lang":"zh-Hans")",
                      "proven");
  }
  // Creates over HTTP but publishes and sets the trust through the store, since the API refuses
  // both to agents. An empty trust leaves the level the note was created with. EXPECT is used
  // because the ASSERT macros do not compile in a function that returns a value.
  std::int64_t publish(const std::string& key, const std::string& title, const std::string& body,
                       const std::string& extra, const std::string& trust) {
    std::int64_t id = intOf(createNote(key, title, body, extra), "id");
    EXPECT_TRUE(store().publish(id).has_value());
    if (!trust.empty()) {
      EXPECT_TRUE(store().setTrust(id, trust).has_value());
    }
    return id;
  }
  std::string alice, bob;
  std::int64_t closure = 0, crossing = 0, draft = 0, chinese = 0;
};

TEST_F(SandboxSearchTest, FiltersAndOrders) {
  struct Case {
    const char* name;
    std::string query, key;
    std::vector<std::int64_t> want;  // in order
  };
  // Take the first row. Closure leads because its title matches; chinese and crossing match in the
  // body, and chinese is the newer. sort=recent drops the title preference and gives chinese,
  // crossing, closure; sort=rating goes by trust, with proven before verified before the untouched
  // level.
  const std::vector<Case> cases = {
      // Title matches rank first, newest first among equals.
      {"public, letter case ignored, title and body", "q=tIMinG", "", {closure, chinese, crossing}},
      {"mine includes own drafts", "q=timing&scope=mine", alice, {draft, closure, crossing}},
      {"all: published and own drafts", "q=timing&scope=all", bob, {closure, chinese, crossing}},
      {"all, seen by the owner of the draft",
       "q=timing&scope=all",
       alice,
       {draft, closure, chinese, crossing}},
      {"exact tag", "q=timing&tag=STA", "", {closure}},
      {"trust level", "q=timing&trust=proven", "", {chinese}},
      {"limit", "q=timing&limit=2", "", {closure, chinese}},
      {"Chinese", "q=%E6%97%B6%E5%BA%8F", "", {chinese}},
      {"rating: trust first", "q=timing&sort=rating", "", {chinese, closure, crossing}},
      {"recent", "q=timing&sort=recent", "", {chinese, crossing, closure}},
      {"no hit", "q=nothing-like-this", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get("/api/v1/search?format=json&" + c.query, c.key);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(idsOf(*r.json.find("hits")), c.want);
    // Here count is the number of hits returned, not of all matches: with limit=2 it is 2,
    // although three notes match.
    EXPECT_EQ(intOf(r.json, "count"), static_cast<std::int64_t>(c.want.size()));
  }
}

TEST_F(SandboxSearchTest, RefusesBadParameters) {
  // A value that cannot be used is refused, not replaced by a default. The first two rows have no
  // usable q; the others have a good q and one bad parameter.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 400},
      {"q=%20%20", 400},
      {"q=x&scope=friends", 400},
      {"q=x&trust=high", 400},
      {"q=x&sort=random", 400},
      {"q=x&limit=ten", 400},
      {"q=x&limit=0", 400},
      {"q=x&limit=-3", 400},
      {"q=x&budget=1.5", 400},
  };
  for (const auto& [query, status] : cases) {
    SCOPED_TRACE(query);
    Reply r = get("/api/v1/search?" + query);
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.code(), "bad_request");
  }
  // A limit above the maximum is cut to it, not refused.
  EXPECT_EQ(get("/api/v1/search?q=timing&limit=100000").status, 200);
}

TEST_F(SandboxSearchTest, MarkdownDigestStaysWithinTheBudget) {
  // Eight bodies of 2000 characters make 16000, far above the largest bound in the table, so the
  // digest has to leave text out. The titles contain "timing", so all eight notes match the query.
  const std::string body(2000, 'x');
  for (int i = 0; i < 8; ++i) publish(alice, "Long timing note " + std::to_string(i), body, "", "");

  struct Case {
    std::string query;
    std::size_t max;
  };
  // The last row names no budget and so pins the default at 6000. "MD" in the second shows that
  // the format's letter case does not matter.
  const std::vector<Case> cases = {{"q=timing&format=md&budget=700", 700},
                                   {"q=timing&format=MD&budget=1500", 1500},
                                   {"q=timing&format=md", 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/api/v1/search?" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.contentType.starts_with("text/markdown")) << r.contentType;
    // The budget is in characters, not bytes. That matters because the fixture's Chinese note
    // matches the query too, and its characters take three bytes each in UTF-8.
    EXPECT_LE(support::runeCount(r.body), c.max);
    // Guards against a digest that meets the bound by being nearly empty: for a budget of 700 it
    // must have at least 351 characters.
    EXPECT_GT(support::runeCount(r.body), c.max / 2);
    EXPECT_TRUE(r.body.starts_with("# ")) << r.body;
  }
  // Any other format is JSON.
  Reply other = get("/api/v1/search?q=timing&format=xml");
  EXPECT_TRUE(other.contentType.starts_with("application/json"));
  EXPECT_TRUE(other.json.find("hits")->isArray());
}

TEST_F(SandboxSearchTest, ListShowsTheAccountsOwnNotes) {
  struct Case {
    std::string query;
    std::vector<std::int64_t> want;
    std::int64_t total;
  };
  // Leaving out status is the same as status=draft. The rows are newest first, which puts draft
  // before crossing before closure.
  const std::vector<Case> cases = {
      {"", {draft}, 1},
      {"status=draft", {draft}, 1},
      {"status=published", {crossing, closure}, 2},
      {"status=all", {draft, crossing, closure}, 3},
      {"status=all&limit=1", {draft}, 3},
      {"status=all&q=CLOCK", {crossing}, 1},
      {"status=all&q=setup", {}, 0},  // the filter looks at titles only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/api/v1/notes?" + c.query, alice);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(idsOf(*r.json.find("notes")), c.want);
    // The total counts the matches before the limit cuts the list, so status=all&limit=1 returns
    // one note and a total of 3.
    EXPECT_EQ(intOf(r.json, "total"), c.total);
  }
  EXPECT_EQ(get("/api/v1/notes?status=deleted", alice).code(), "bad_request");
  EXPECT_EQ(get("/api/v1/notes?limit=x", alice).code(), "bad_request");
  // Bob can read alice's published notes, but this list goes by ownership and so holds just his
  // own. The temporary reply lives until the whole expression ends, by which time idsOf has copied
  // the ids.
  EXPECT_EQ(idsOf(*get("/api/v1/notes?status=all", bob).json.find("notes")),
            std::vector<std::int64_t>{chinese});
}

// --- Translations ---

TEST_F(SandboxTest, PublishingQueuesTranslationsThatAgentsComplete) {
  // The note is created in "en", so "EN" in capitals also checks that the comparison with the
  // note's own language ignores letter case. That leaves French and Chinese to translate.
  const std::string alice = account("alice", {"fr", "zh-Hans", "EN"});
  const std::string bob = account("bob");
  const std::int64_t original = intOf(createNote(alice, "Setup", "English body"), "id");
  auto published = store().publish(original);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->tasksQueued, 2);  // not into the note's own language

  Reply list = get("/api/v1/translation_tasks", alice);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(intOf(list.json, "count"), 2);
  const auto& tasks = list.json.find("tasks")->asArray();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(intOf(tasks[0], "note_id"), original);
  EXPECT_EQ(textOf(tasks[0], "title"), "Setup");
  EXPECT_EQ(intOf(tasks[0], "note_rev"), 1);
  EXPECT_EQ(textOf(tasks[0], "source_lang"), "en");
  EXPECT_EQ(textOf(tasks[0], "target_lang"), "fr");
  EXPECT_TRUE(textOf(tasks[0], "url").ends_with("/n/" + std::to_string(original) + "-setup"));
  // Both ids are kept so that the end of the test can tell a refreshed task from a new one.
  const std::int64_t frTask = intOf(tasks[0], "id");
  const std::int64_t zhTask = intOf(tasks[1], "id");

  Reply limited = get("/api/v1/translation_tasks?limit=1", alice);
  // Unlike the search reply, count here is the length of the whole queue: 2, while the limit
  // leaves one task in the list.
  EXPECT_EQ(intOf(limited.json, "count"), 2);
  EXPECT_EQ(limited.json.find("tasks")->asArray().size(), 1u);
  EXPECT_EQ(intOf(get("/api/v1/translation_tasks", bob).json, "count"), 0);

  const std::string done = "/api/v1/translation_tasks/" + std::to_string(frTask) + "/complete";
  // None of these three refusals may use up the task, because the completion below still has to
  // succeed. Bob gets not_found, as he would for a hidden draft. The source_rev of 5 does not fit
  // a note at revision 1, and lang is no accepted field, since the task already fixes the
  // language.
  EXPECT_EQ(request("POST", done, bob, R"({"markdown":"x"})").code(), "not_found");
  EXPECT_EQ(request("POST", done, alice, R"({"markdown":"x","source_rev":5})").code(),
            "bad_request");
  EXPECT_EQ(request("POST", done, alice, R"({"markdown":"x","lang":"fr"})").code(), "bad_json");

  Reply completed =
      request("POST", done, alice, R"({"markdown":"Corps français","agent_name":"tr"})");
  ASSERT_EQ(completed.status, 201) << completed.body;
  // Completing makes a separate note at revision 1, tied to the original by translation_of. The
  // request sends no title, so the original's is taken over, and the draft still has to be
  // published on its own.
  const json::Value& draft = completed.note();
  const std::int64_t frId = intOf(draft, "id");
  EXPECT_EQ(textOf(draft, "status"), "draft");
  EXPECT_EQ(textOf(draft, "lang"), "fr");
  EXPECT_EQ(textOf(draft, "title"), "Setup");
  EXPECT_EQ(intOf(draft, "translation_of"), original);
  EXPECT_EQ(intOf(draft, "rev"), 1);
  EXPECT_NE(textOf(completed.json, "message").find(std::to_string(frId)), std::string::npos);
  EXPECT_EQ(request("POST", done, alice, R"({"markdown":"again"})").code(), "task_done");
  EXPECT_EQ(intOf(get("/api/v1/translation_tasks", alice).json, "count"), 1);

  // The owner sees the draft translation among the language versions;
  // everyone else does not.
  auto langs = [&](const std::string& key) {
    std::vector<std::string> out;
    // The reply is held in a named variable because the loop walks an array inside it; a temporary
    // reply could be gone before the first pass.
    Reply r = get(path(original), key);
    for (const auto& t : r.note().find("translations")->asArray()) {
      out.push_back(textOf(t, "lang") + (t.find("stale")->asBool() ? " stale" : ""));
    }
    return out;
  };
  EXPECT_EQ(langs(alice), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(langs(""), (std::vector<std::string>{"en"}));

  // Once the original moves on, the translation is stale, and publishing it
  // again queues a new French task while the open Chinese one is refreshed.
  ASSERT_EQ(request("PUT", path(original), alice, noteBody(1, "English body, v2")).status, 200);
  // The mark appears after the edit and before the second publish, so it follows from the
  // original's new revision alone.
  EXPECT_EQ(langs(alice), (std::vector<std::string>{"en", "fr stale"}));
  auto again = store().publish(original);
  ASSERT_TRUE(again.has_value());
  // Both languages are due, but just the new French task is counted. The Chinese task keeps its id
  // while its note_rev goes from 1 to 2.
  EXPECT_EQ(again->tasksQueued, 1);
  Reply after = get("/api/v1/translation_tasks", alice);
  EXPECT_EQ(intOf(after.json, "count"), 2);
  std::set<std::int64_t> ids;
  for (const auto& t : after.json.find("tasks")->asArray()) {
    ids.insert(intOf(t, "id"));
    EXPECT_EQ(intOf(t, "note_rev"), 2);
  }
  EXPECT_TRUE(ids.contains(zhTask));
  EXPECT_FALSE(ids.contains(frTask));
}

// --- Errors and limits ---

TEST_F(SandboxTest, EveryRefusalIsAJsonError) {
  const std::string key = account("alice");
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string code;
  };
  // A valid key goes with every row, so none fails for lack of one. The id of twenty nines exceeds
  // 9223372036854775807 and must read as "no such note" instead of wrapping round to some other
  // id. The oversized body is not JSON either, yet its size is what gets reported. DELETE is 405
  // even though no note exists.
  const std::vector<Case> cases = {
      {"unknown endpoint", "GET", "/api/v1/nothing", "", 404, "not_found"},
      {"outside the API", "GET", "/", "", 404, "not_found"},
      {"wrong method", "DELETE", "/api/v1/notes/1", "", 405, "method_not_allowed"},
      {"id with letters", "GET", "/api/v1/notes/12abc", "", 404, "not_found"},
      {"id beyond 64 bits", "GET", "/api/v1/notes/" + std::string(30000, '9'), "", 414,
       "uri_too_long"},
      {"id just beyond 64 bits", "GET", "/api/v1/notes/99999999999999999999", "", 404, "not_found"},
      {"unknown note", "GET", "/api/v1/notes/424242", "", 404, "not_found"},
      {"unknown task", "POST", "/api/v1/translation_tasks/77/complete", R"({"markdown":"m"})", 404,
       "not_found"},
      {"body over the limit", "POST", "/api/v1/notes", std::string(9 << 20, 'x'), 413,
       "payload_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body in the table means that none is sent, unlike the strict body test, where "" is
    // sent as a body.
    Reply r =
        request(c.method, c.target, key, c.body.empty() ? std::nullopt : std::optional(c.body));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code) << r.body.substr(0, 300);
    EXPECT_TRUE(r.contentType.starts_with("application/json")) << r.contentType;
  }
  // The server is still there.
  EXPECT_EQ(get("/api/v1/ping").status, 200);
}

TEST_F(SandboxTest, MalformedBodiesNeverReachTheStore) {
  // With French as a wanted language, the publish below queues one task. The count of 1 at the end
  // then shows that no malformed body completed it.
  const std::string key = account("alice", {"fr"});
  const std::int64_t id = intOf(createNote(key, "T", "m"), "id");
  ASSERT_TRUE(store().publish(id).has_value());
  const std::vector<std::pair<std::string, std::string>> endpoints = {
      {"POST", "/api/v1/notes"},
      {"PUT", path(id)},
      {"PATCH", path(id)},
      {"POST", "/api/v1/translation_tasks/1/complete"},
  };
  // Covers cut-off JSON, bytes that are not valid UTF-8, a number too large for a double, one past
  // the largest signed 64-bit integer, a negative revision and wrong types. The last body nests
  // 20000 arrays, enough to use up the stack of a parser that recurses without a depth limit.
  const std::vector<std::string> bodies = {
      "null",
      "[",
      R"({"markdown":)",
      "\xff\xfe{}",
      R"({"markdown":"m","rev":1e999})",
      R"({"markdown":"m","rev":9223372036854775808})",
      R"({"markdown":"m","rev":-1})",
      R"({"markdown":["m"]})",
      std::string(20000, '[') + std::string(20000, ']'),
  };
  for (const auto& [method, target] : endpoints) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(method + " " + target + " " + body.substr(0, 40));
      Reply r = request(method, target, key, body);
      // The exact refusal may differ between endpoints, so the check is for any 4xx with an error
      // code. A 5xx would mean the input got far enough to break something inside the server.
      EXPECT_GE(r.status, 400) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      EXPECT_FALSE(r.code().empty()) << r.body;
    }
  }
  Reply after = get(path(id), key);
  EXPECT_EQ(intOf(after.note(), "rev"), 1);
  EXPECT_EQ(intOf(get("/api/v1/notes?status=all", key).json, "total"), 1);
  EXPECT_EQ(intOf(get("/api/v1/translation_tasks", key).json, "count"), 1);
}

// --- Concurrency ---

TEST_F(SandboxTest, ConcurrentWritesFromOneRevisionHaveOneWinner) {
  const std::string key = account("alice");
  const std::int64_t id = intOf(createNote(key, "T", "base"), "id");
  constexpr int kWriters = 8;
  // Lets the writers start together, so that their requests overlap. It has to be declared before
  // results: the futures are destroyed first and wait for their threads, which still use it.
  fakes::StartLine ready(kWriters);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kWriters; ++i) {
    // std::launch::async is required. With the default policy a task may be put off until its
    // result is asked for, and the writers already at the start line would wait for it in vain.
    results.push_back(std::async(std::launch::async, [&, i] {
      ready.arriveAndWait();
      return request("PUT", path(id), key, noteBody(1, "writer " + std::to_string(i))).status;
    }));
  }
  int won = 0, conflicts = 0;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    int status = f.get();
    won += status == 200;
    conflicts += status == 409;
  }
  // All eight writers name revision 1. The first to be accepted moves the note to 2, which makes
  // the other seven stale, so the split must be 1 to 7. Two winners would mean that checking the
  // revision and storing the text are not one step.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(intOf(get(path(id), key).note(), "rev"), 2);
  EXPECT_EQ(get(path(id, "/revisions"), key).json.find("revisions")->asArray().size(), 2u);
}

TEST_F(SandboxTest, ConcurrentCreatesAllLand) {
  const std::string key = account("alice");
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  fakes::StartLine ready(kThreads);
  std::vector<std::future<std::vector<std::int64_t>>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      ready.arriveAndWait();
      std::vector<std::int64_t> ids;
      for (int i = 0; i < kEach; ++i) {
        // Titles stay distinct across threads as long as kEach is at most 100: thread 2 at step 3
        // writes n203.
        std::string body = R"({"title":"n)" + std::to_string(t * 100 + i) + R"(","markdown":"m"})";
        Reply r = request("POST", "/api/v1/notes", key, body);
        if (r.status == 201) ids.push_back(intOf(r.note(), "id"));
      }
      return ids;
    }));
  }
  // A failed create adds no id and a repeated id collapses in the set, so a size of 30 shows both
  // that every create succeeded and that no id was given out twice.
  std::set<std::int64_t> all;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    for (auto id : f.get()) all.insert(id);
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(intOf(get("/api/v1/notes?status=all", key).json, "total"), kThreads * kEach);
}

// Clients that each keep a connection open and busy are all served at once:
// a connection does not wait for another one to go idle and close. Each
// client asks again while the others are still waiting, so a server with
// fewer workers than busy connections gets to the rest only as connections
// reach the server's limit of requests per connection (100 here, which takes
// 50 s at two requests a second): far past this test's bound.
TEST_F(SandboxTest, ManyBusyKeepAliveClientsAreServedTogether) {
  constexpr int kClients = 48;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Guards served, and works with cv to let the clients wait for one another.
  std::mutex mu;
  std::condition_variable cv;
  int served = 0;  // clients that got an answer
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Each thread has its own client and with it its own connection, which is what makes 48 of
      // them compete for the server's workers.
      httplib::Client cli("127.0.0.1", port());
      cli.set_keep_alive(true);
      // The timeouts bound how long a client can hang in one request, so the loop gets back to its
      // deadline check and the join below can finish.
      cli.set_connection_timeout(10);
      cli.set_read_timeout(10);
      bool answered = false;
      std::unique_lock lock(mu);
      while (served < kClients && std::chrono::steady_clock::now() < deadline) {
        // The lock is given up during the request. Holding it would line the clients up one behind
        // the other, and the test would no longer show them being served together.
        lock.unlock();
        httplib::Result res = cli.Get("/api/v1/ping");
        lock.lock();
        // res is tested first because it holds no response when the connection failed. The
        // answered flag counts a client once however often it asks, so 48 stands for 48 different
        // clients.
        if (res && res->status == 200 && !answered) {
          answered = true;
          ++served;
          cv.notify_all();
        }
        // Asks again soon, keeping the connection busy, until every client
        // has been served.
        cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return served == kClients; });
      }
    });
  }
  // Joining comes before anything else: the threads use mu, cv and served by reference, and
  // destroying a thread that can still be joined ends the program. It is also why served can be
  // read below without the lock.
  for (auto& t : clients) t.join();
  EXPECT_EQ(served, kClients);
}

}  // namespace
}  // namespace lorwick::sandbox::testing
