// The catalogue as the agent sees it: nine tools in order, byte-exact
// descriptions and input schemas, read-only hints; and the path from a call's
// raw arguments through checking to the handler.
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "tools/handler_fixture.h"
#include "tools/selection.h"

namespace lorwick::tools {
namespace {

namespace json = support::json;

// One expected entry of the catalogue. The members point at string literals, which live for the
// whole run, so a row owns nothing and can be copied freely.
struct ToolCase {
  const char* name;
  bool readOnly;
  const char* description;
  const char* schema;  // compact JSON, members in the advertised order
};

// Row i is compared with tool i, so a tool that is added, moved or reworded needs the same change
// here, at the same place. The txt and json delimiters of the raw literals are needed because the
// text itself holds a parenthesis followed by a quote, as in "note title (required)", which would
// end a plain raw literal. Backslashes stay as typed, so the \" in the description of "tags" is a
// JSON escape and part of the expected bytes.
const std::vector<ToolCase>
    kCatalogue =
        {
            {"search_notes", true,
             R"txt(Search the lorwick knowledge base before answering or starting work. Chinese and English both work; matching is substring-based (MySQL ngram). Returns a prompt-ready Markdown digest by default.)txt",
             R"json({"type":"object","properties":{"query":{"type":"string","description":"keywords to look for (required); Chinese and English both work"},"scope":{"type":"string","description":"public (default, no key needed) | mine | all -- mine and all require an API key"},"tag":{"type":"string","description":"only notes carrying this exact tag, e.g. STA"},"trust":{"type":"string","description":"only notes at this trust level: ai | verified | proven"},"sort":{"type":"string","description":"relevance (default) | recent | rating | views"},"limit":{"type":"integer","description":"maximum number of hits (default 10, max 100)"},"format":{"type":"string","description":"md (default) = prompt-ready digest, json = raw payload"},"budget":{"type":"integer","description":"with format=md, the character budget (default 6000)"}},"required":["query"],"additionalProperties":false})json"},
            {"get_note", true,
             R"txt(Fetch one note in full, with its id, revision and trust level. Your own drafts are readable with an API key; other people's drafts are invisible.)txt",
             R"json({"type":"object","properties":{"note":{"type":"string","description":"note id, id-slug, or a /n/... URL"}},"required":["note"],"additionalProperties":false})json"},
            {"list_my_notes", true,
             R"txt(List the notes of the account the API key belongs to (drafts by default), newest first, with revision numbers so you can pick one to extend.)txt",
             R"json({"type":"object","properties":{"status":{"type":"string","description":"draft | published | all (default draft)"},"limit":{"type":"integer","description":"maximum rows (default 20, max 100)"},"query":{"type":"string","description":"filter titles by this substring"}},"additionalProperties":false})json"},
            {"get_revisions",
             true, R"txt(List the revision history of a note (rev, editor, time, note). Use it to understand what changed before re-writing, or to pick a rev to roll back to (rollback itself is a human action).)txt", R"json({"type":"object","properties":{"note":{"type":"string","description":"note id, id-slug, or a /n/... URL"}},"required":["note"],"additionalProperties":false})json"},
            {"create_draft", false,
             R"txt(Create a new note. It always lands in the draft box at trust level "ai written" -- publishing is a human decision, so never claim a note is public. Prefer one note per topic and sectioned Markdown (## headings) so later edits can append a section instead of rewriting everything.)txt",
             R"json({"type":"object","properties":{"title":{"type":"string","description":"note title (required)"},"markdown":{"type":"string","description":"the body, sectioned with ## headings"},"tags":{"type":["null","array"],"items":{"type":"string"},"description":"short tags, e.g. [\"STA\",\"timing\"]"},"sources":{"type":["null","array"],"items":{"type":"string"},"description":"URLs or references you drew on"},"lang":{"type":"string","description":"language of the note as a BCP-47 tag, e.g. en, zh-Hans, fr. Omit to use the account's interface language"},"agent_name":{"type":"string","description":"your own name, so the human sees who wrote it"}},"required":["title","markdown"],"additionalProperties":false})json"},
            {"append_section", false,
             R"txt(Append text to an existing note, either at the end or under an existing ## heading (anchor). This is the safe edit when two writers touch one note: it never rewrites what is already there. Retries automatically if the revision moved.)txt", R"json({"type":"object","properties":{"note":{"type":"string","description":"note id, id-slug, or a /n/... URL"},"markdown":{"type":"string","description":"the text to add"},"anchor":{"type":"string","description":"append under this existing heading, e.g. \"## Pitfalls\"; omit to append at the end"},"rev":{"type":"integer","description":"revision you read; omit and the current one is fetched for you"}},"required":["note","markdown"],"additionalProperties":false})json"},
            {"update_draft", false,
             R"txt(Replace a note's title/body. Send the revision you started from (or omit it and the tool will read the current one first); if someone else wrote in the meantime you get a 409 and must re-read, merge and retry rather than overwrite.)txt", R"json({"type":"object","properties":{"note":{"type":"string","description":"note id, id-slug, or a /n/... URL"},"markdown":{"type":"string","description":"the complete new body"},"title":{"type":"string","description":"new title (omit to keep the current one)"},"tags":{"type":["null","array"],"items":{"type":"string"},"description":"new tag list (omit to keep the current one, pass [] to remove them all)"},"sources":{"type":["null","array"],"items":{"type":"string"},"description":"citations and files you drew on (omit to keep the current one, pass [] to remove them all)"},"lang":{"type":"string","description":"language of the note as a BCP-47 tag (omit to keep the current one)"},"rev":{"type":"integer","description":"revision you started from; omit to use the current one"},"agent_name":{"type":"string","description":"your own name"}},"required":["note","markdown"],"additionalProperties":false})json"},
            {"list_translation_tasks", true,
             R"txt(Check this at the start of a session: notes your account published that still need a translation (the platform queues them, it has no translation engine of its own). Each task carries the original's id, title, revision and the target language.)txt",
             R"json({"type":"object","properties":{"limit":{"type":"integer","description":"maximum tasks to list (default 20)"}},"additionalProperties":false})json"},
            {"complete_translation", false,
             R"txt(Hand back a finished translation. Read the original first, translate its markdown yourself, then send it here: the result arrives as a DRAFT that a human publishes (agents never publish). Pass source_rev -- the revision you translated -- so readers can be told if the original has moved on since.)txt",
             R"json({"type":"object","properties":{"task":{"type":"integer","description":"the id from list_translation_tasks"},"markdown":{"type":"string","description":"the translated body, Markdown, same structure as the original"},"title":{"type":"string","description":"translated title (omit to keep the original title)"},"source_rev":{"type":"integer","description":"the original's revision you translated from (default: its current one)"},"agent_name":{"type":"string","description":"your own name, so the human sees who translated it"}},"required":["task","markdown"],"additionalProperties":false})json"},
};

// Gives the suite its own name while keeping the set-up of HandlerTest. GoogleTest builds a new
// fixture for each test, so the request counts below start from zero on a fake service that no
// other test has called.
class CatalogueTest : public HandlerTest {};

// Walks both lists by index, so a swap of two tools fails on both of them even though the set of
// names is unchanged.
TEST_F(CatalogueTest, NineToolsInOrderWithExactDescriptionsSchemasAndHints) {
  // Must stop the test on a mismatch, not just record it: the loop indexes tools_ by the length of
  // kCatalogue and would read past the end of a shorter list.
  ASSERT_EQ(tools_.size(), kCatalogue.size());
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const ToolCase& want = kCatalogue[i];
    SCOPED_TRACE(want.name);
    const protocol::ToolDef& got = tools_[i];
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.readOnly, want.readOnly);
    EXPECT_EQ(got.description, want.description);
    // Compared as written text, not as parsed values, so the order of the members counts too:
    // "query" has to come before "scope" in search_notes, though both orders mean the same in
    // JSON.
    EXPECT_EQ(json::write(got.inputSchema), want.schema);
    // Only asks whether a handler is set. Calling it here would need arguments that fit each tool.
    EXPECT_TRUE(static_cast<bool>(got.handler));
  }
}

// Start-up checks the tool settings against this list without building the
// catalogue, so it must name the same tools with the same hints.
TEST_F(CatalogueTest, TheNamesThatSettingsAreCheckedAgainstAreTheCatalogues) {
  // The same guard as above: kToolNames is indexed by the length of kCatalogue.
  ASSERT_EQ(kToolNames.size(), kCatalogue.size());
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    SCOPED_TRACE(kCatalogue[i].name);
    // Both lists are held against kCatalogue, this one here and the built one in the test before,
    // so they cannot drift apart without one of the two tests failing.
    EXPECT_EQ(kToolNames[i].name, kCatalogue[i].name);
    EXPECT_EQ(kToolNames[i].readOnly, kCatalogue[i].readOnly);
  }
}

// Each case must come back as a tool error with exactly this text, not as a success or a crash.
// The messages are compared whole because the caller gets them as the result of its call.
TEST_F(CatalogueTest, ArgumentFaultsNeverReachTheHandler) {
  // The arguments are JSON text that call() parses first, so a row has to be valid JSON even where
  // it is wrong for the tool.
  struct Case {
    const char* tool;
    const char* arguments;  // "" for no arguments member at all
    const char* text;
  };
  // The rows also pin which fault is reported when there are several. With "Rev" unknown and
  // "tags" of the wrong type, the type is reported, so known properties are checked before unknown
  // ones. With "agent" unknown and "task" missing, "agent" is reported, so unknown names come
  // before missing ones. Names are case-sensitive: "Limit" is not "limit". 1e19 is a whole number
  // and passes the schema, but it lies above the 64-bit maximum of about 9.22e18, so it fails one
  // step later, in decoding.
  const std::vector<Case> cases = {
      {"get_note", "",
       R"(validating "arguments": validating root: required: missing properties: ["note"])"},
      {"get_note", "null",
       R"(validating "arguments": validating root: required: missing properties: ["note"])"},
      {"get_revisions", "[1]",
       R"(validating "arguments": unmarshaling arguments: expected a JSON object, got array)"},
      {"update_draft", R"({"note":"1","markdown":"x","Rev":2,"tags":"a"})",
       R"(validating "arguments": validating root: validating /properties/tags: type: a has type "string", want one of "null, array")"},
      {"search_notes", R"({"query":"x","Limit":5,"extra":null})",
       R"(validating "arguments": validating root: unexpected additional properties ["Limit" "extra"])"},
      {"complete_translation", R"({"markdown":"x","agent":"me"})",
       R"(validating "arguments": validating root: unexpected additional properties ["agent"])"},
      {"append_section", R"({"note":"1","markdown":"x","rev":1e19})",
       R"(cannot decode "rev": number 1e+19 is out of range for a 64-bit integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // failed() also checks that the result is marked as an error and holds exactly one text, so a
    // success that happens to carry the same words does not pass.
    EXPECT_EQ(failed(c.tool, c.arguments), c.text);
  }
  // Counted once after all the cases: a single request from one of them, even one that still ended
  // in the expected error, would show here.
  EXPECT_EQ(svc_.requestCount(), 0u);
}

// Runs calls from several threads through the one tools_ and the one Client. Each call asks for
// another note, so an answer delivered to the wrong call can be told from the right one.
TEST_F(CatalogueTest, ConcurrentCallsShareTheCatalogue) {
  // Answers with the id cut from the end of the request path: a request for /api/v1/notes/3 gets a
  // note with id 3. The reply therefore depends on the request alone and not on the order of
  // arrival.
  svc_.fallback([](const fakes::RecordedRequest& req) {
    return fakes::Reply::json(200, R"({"note":{"id":)" +
                                       req.path().substr(std::string("/api/v1/notes/").size()) +
                                       R"(,"title":"t","status":"draft","rev":1}})");
  });
  constexpr int kCalls = 8;
  std::vector<std::future<protocol::ToolResult>> results;
  for (int i = 1; i <= kCalls; ++i) {
    // launch::async is needed. Under the default policy the call may be put off until get(), in
    // which case wait_for returns deferred, never ready, and nothing runs in parallel. The index
    // is captured by value because the loop changes it while the threads start.
    results.push_back(std::async(std::launch::async, [this, i] {
      return call("get_note", R"({"note":")" + std::to_string(i) + R"("})");
    }));
  }
  for (int i = 1; i <= kCalls; ++i) {
    SCOPED_TRACE(i);
    auto& f = results[static_cast<std::size_t>(i - 1)];
    // Bounds a hang. Thirty seconds is well over the ten that the fixture gives the Client, so a
    // slow request can end through its own timeout first.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    protocol::ToolResult r = f.get();
    EXPECT_FALSE(r.isError);
    ASSERT_EQ(r.texts.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The space after
    // the number ends the id, which keeps 1 from matching an id such as 12.
    EXPECT_EQ(r.texts[0].rfind("# t\n\n- id " + std::to_string(i) + " ", 0), 0u) << r.texts[0];
  }
  // One request for each call: none was repeated, and none was answered from the result of
  // another.
  EXPECT_EQ(svc_.requestCount(), static_cast<std::size_t>(kCalls));
}

// The handlers are bound to one Client with the key "test-key", yet a context may carry a caller
// whose key has to be used instead. The four calls run one after another on the same catalogue, so
// a key that stuck from one call would show in the next.
TEST_F(CatalogueTest, EachCallGoesWithTheKeyItsContextCarries) {
  svc_.fallback([](const fakes::RecordedRequest&) {
    return fakes::Reply::json(200, R"({"note":{"id":1,"title":"t","status":"draft","rev":1}})");
  });
  struct Case {
    std::string what;
    std::optional<std::string> key;  // the caller's; nullopt: no caller in the context
    // Here nullopt means that the request must have no Authorization header at all.
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"the process's key", std::nullopt, "Bearer test-key"},
      {"a caller's key", "alice-key", "Bearer alice-key"},
      {"another caller's key", "bob-key", "Bearer bob-key"},
      {"a caller without a key", "", std::nullopt},
  };
  // The definition is looked up by hand because call() passes the background context, and this
  // test needs a context of its own. The pointer goes into tools_ and holds as long as that vector
  // is left alone.
  const protocol::ToolDef* getNote = nullptr;
  for (const auto& t : tools_) {
    if (t.name == "get_note") getNote = &t;
  }
  ASSERT_NE(getNote, nullptr);
  // Dereferenced without a check, as the text is a fixed and valid JSON object.
  const json::Value args = *json::parse(R"({"note":"1"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    support::Context::Ptr ctx = support::Context::background();
    // Tests whether there is a caller, not what its key is. A caller without a key still gets a
    // CallerClient, and its request must go out with no key rather than fall back to the one of
    // the process.
    if (c.key)
      ctx = support::Context::withValue(ctx,
                                        std::make_shared<client::CallerClient>(*client_, *c.key));
    // syncWait blocks until the call is done, so the requests are recorded in the order of the
    // cases, and the loop below relies on that when it pairs them by index.
    protocol::ToolResult r =
        support::syncWait(getNote->handler(support::Context::withCancel(ctx), args));
    EXPECT_FALSE(r.isError);
  }
  const auto reqs = requests();
  // Has to hold before the loop indexes reqs. It also shows that each case made its one request.
  ASSERT_EQ(reqs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(reqs[i].header("Authorization"), cases[i].authorization);
  }
}

}  // namespace
}  // namespace lorwick::tools
