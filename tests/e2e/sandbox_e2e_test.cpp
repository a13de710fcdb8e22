// End to end: the built lorwick-mcp against the built lorwick-sandbox, both as
// child processes: the self-test, and an MCP session whose tool calls travel
// over real HTTP into the sandbox's database and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/process.h"
#include "support/json.h"

#ifdef LORWICK_SANDBOX_BINARY

namespace lorwick::e2e {
namespace {

namespace json = support::json;
using std::chrono::milliseconds;
constexpr milliseconds kWait(20'000);

// Builds the spec for both programs. Clearing the LORWICK variables matters most for the cases
// without a key, which would otherwise pick one up from the surrounding shell.
fakes::ProcessSpec program(const std::string& path, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  fakes::ProcessSpec spec;
  spec.program = path;
  spec.args = std::move(args);
  spec.unsetEnv = {"LORWICK_BASE", "LORWICK_KEY", "LORWICK_TIMEOUT", "LORWICK_DEBUG"};
  spec.setEnv = std::move(env);
  return spec;
}

// lorwick-mcp, or the program that stands in for it (the Windows exe).
std::string mcpProgram() {
  return fakes::programUnderTest(LORWICK_BINARY);
}

// A seeded sandbox serving on a free loopback port for the whole suite.
class SandboxE2E : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed ASSERT returns from here early and leaves sandbox_
  // null or base_ empty, which SetUp then checks.
  static void SetUpTestSuite() {
    std::string dir = (std::filesystem::temp_directory_path() / "lorwick-e2e-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer. dir_ is assigned only
    // afterwards, so the teardown never sees the unfilled template.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    db_ = dir + "/kb.sqlite";
    // Seeding runs to its end before the server opens the same database file.
    auto seeded =
        fakes::runProcess(program(LORWICK_SANDBOX_BINARY, {"--db", db_, "seed"}), "", kWait);
    ASSERT_TRUE(seeded.has_value()) << seeded.error();
    ASSERT_EQ(seeded->status, 0) << seeded->err;
    // The first line that seed prints is the API key; without a line end the whole output is
    // taken.
    key_ = seeded->out.substr(0, seeded->out.find('\n'));
    auto started = fakes::ChildProcess::start(
        program(LORWICK_SANDBOX_BINARY, {"--db", db_, "serve", "--port", "0"}));
    ASSERT_TRUE(started.has_value()) << started.error();
    sandbox_ = new fakes::ChildProcess(std::move(*started));
    // With port 0 the system chooses, and the server prints the chosen port as its first line.
    // Reading it also shows that the server is up before any test connects.
    auto port = sandbox_->readLine(kWait);
    ASSERT_TRUE(port.has_value()) << sandbox_->stderrSoFar();
    base_ = "http://127.0.0.1:" + *port;
  }
  // Stops the server before removing the directory that holds its database. The pointer is null if
  // the start failed, and the directory is still removed then.
  static void TearDownTestSuite() {
    if (sandbox_ != nullptr) {
      sandbox_->kill(SIGTERM);
      fakes::ProcessResult r = sandbox_->finish(kWait);
      EXPECT_EQ(r.status, 0) << r.err;
      delete sandbox_;
      sandbox_ = nullptr;
    }
    // The error_code overload reports a failed removal without throwing, so leftover files do not
    // fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (sandbox_ == nullptr || base_.empty()) GTEST_SKIP() << "the sandbox did not start";
  }

  // A human action on the sandbox's database, while it serves.
  static std::string human(std::vector<std::string> args) {
    // The database option has to precede the subcommand: {"publish", "12"} becomes --db, the path,
    // publish, 12.
    args.insert(args.begin(), {"--db", db_});
    auto r = fakes::runProcess(program(LORWICK_SANDBOX_BINARY, std::move(args)), "", kWait);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0) << r->err;
    return r ? r->out : "";
  }

  // An empty key leaves LORWICK_KEY out altogether; together with the clearing in program() the
  // child then sees no such variable, not a blank one.
  static std::vector<std::pair<std::string, std::string>> env(const std::string& key) {
    std::vector<std::pair<std::string, std::string>> e = {{"LORWICK_BASE", base_},
                                                          {"LORWICK_TIMEOUT", "20"}};
    if (!key.empty()) e.emplace_back("LORWICK_KEY", key);
    return e;
  }

  // Shared by the whole suite: what one test writes to the database remains for the tests that run
  // after it.
  static inline std::string dir_, db_, key_, base_;
  static inline fakes::ChildProcess* sandbox_ = nullptr;
};

// One lorwick-mcp session over its standard streams.
class McpSession {
 public:
  // If the start fails, child_ stays empty, request returns null, and initialize is then false, so
  // the test stops at its first assertion.
  explicit McpSession(const std::vector<std::pair<std::string, std::string>>& env) {
    auto started = fakes::ChildProcess::start(program(mcpProgram(), {}, env));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (started) child_.emplace(std::move(*started));
  }

  // Sends a request and returns its "result" (null on an error or no answer).
  json::Value request(const std::string& method, const std::string& params) {
    if (!child_) return {};
    const int id = nextId_++;
    // The message must stay on one line, because the line end marks where it stops. Method and
    // params are pasted in as they are, so params must already be valid JSON.
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                       method + R"(","params":)" + params + "}\n";
    EXPECT_TRUE(child_->write(line));
    // Other messages may come before the answer. Lines that do not parse, carry no numeric id or
    // carry another id are passed over, up to 100 of them; kWait applies to each line, not to the
    // whole loop.
    for (int skipped = 0; skipped < 100; ++skipped) {
      auto answer = child_->readLine(kWait);
      if (!answer) {
        ADD_FAILURE() << "no answer to " << method << "; stderr: " << child_->stderrSoFar();
        return {};
      }
      auto v = json::parse(*answer);
      if (!v) continue;
      const json::Value* got = v->find("id");
      if (got == nullptr || !got->isNumber() || got->toInt64() != id) continue;
      const json::Value* result = v->find("result");
      // A protocol-level error carries no "result" and fails the test here. A tool that refuses
      // still has one, marked with isError.
      EXPECT_NE(result, nullptr) << *answer;
      return result != nullptr ? *result : json::Value();
    }
    ADD_FAILURE() << "too many unrelated messages";
    return {};
  }

  struct ToolResult {
    bool isError = false;
    std::string text;
  };
  // Takes the arguments as a JSON object in text form and keeps only the first content block. A
  // missing isError counts as false, so a request without any answer also yields false with empty
  // text; request has recorded the failure by then.
  ToolResult call(const std::string& tool, const std::string& arguments) {
    json::Value r =
        request("tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
    ToolResult out;
    const json::Value* err = r.find("isError");
    out.isError = err != nullptr && err->isBool() && err->asBool();
    const json::Value* content = r.find("content");
    if (content != nullptr && content->isArray() && !content->asArray().empty()) {
      const json::Value* text = content->asArray()[0].find("text");
      if (text != nullptr && text->isString()) out.text = text->asString();
    }
    return out;
  }

  // Must be the first request of a session, before any tool call.
  bool initialize() {
    json::Value r = request(
        "initialize",
        R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}})");
    return r.find("serverInfo") != nullptr;
  }

  // Closing standard input is how a session ends; no signal is sent. Without it the server would
  // go on waiting for the next line and finish would run into its time limit.
  fakes::ProcessResult finish() {
    if (!child_) return {};
    child_->closeStdin();
    return child_->finish(kWait);
  }

 private:
  std::optional<fakes::ChildProcess> child_;
  int nextId_ = 1;
};

// A number that follows `prefix` in `text`, or -1.
long long numberAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + prefix.size());
}

TEST_F(SandboxE2E, SelftestProbesTheSandbox) {
  struct Case {
    const char* name;
    std::string key;
    int status;
    std::vector<std::string> lines;
  };
  // A missing key still exits with 0, since public reads work without one. A wrong key exits with
  // 1: ping succeeds, but even the search is refused.
  const std::vector<Case> cases = {
      {"with the demo key",
       key_,
       0,
       {"ok   ping     (version 0.1.0, env sandbox)\n",
        "ok   search   (1 hit(s) for a probe query)\n",
        "ok   key      (account demo, 1 key(s) on file, 1 active)\n", "all good"}},
      {"without a key", "", 0, {"ok   search   (1 hit(s) for a probe query)\n", "public reads work."}},
      {"with a wrong key",
       "lwsk_ffffffffffffffffffffffffffffffff",
       1,
       {"ok   ping", "FAIL search: lorwick API error (HTTP 401) unauthorized: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fakes::runProcess(program(mcpProgram(), {"-selftest"}, env(c.key)), "", kWait);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status, c.status) << r->err;
    EXPECT_EQ(r->out, "");
    for (const auto& line : c.lines) EXPECT_NE(r->err.find(line), std::string::npos) << r->err;
    // Searching for an empty string finds a match at position 0, so the check that the key is not
    // printed only makes sense for a real key.
    if (!c.key.empty()) {
      EXPECT_EQ(r->err.find(c.key), std::string::npos);
    }
  }
}

// The steps depend on each other through the revision number: creating gives 1, appending 2,
// updating 3. A write added in between shifts the numbers expected further down.
TEST_F(SandboxE2E, AnAgentsDayThroughTheTools) {
  McpSession mcp(env(key_));
  ASSERT_TRUE(mcp.initialize());

  // The upper-case query has to find a title with "timing" in lower case.
  auto found = mcp.call("search_notes", R"({"query":"TIMING","budget":3000})");
  EXPECT_FALSE(found.isError) << found.text;
  EXPECT_NE(found.text.find("## Static timing analysis basics"), std::string::npos) << found.text;
  EXPECT_EQ(found.text.find("Timing closure diary"), std::string::npos);  // another's draft

  auto created = mcp.call(
      "create_draft",
      R"({"title":"E2E note","markdown":"Intro.\n\n## Steps\n\n- one\n","lang":"en","tags":["e2e"]})");
  ASSERT_FALSE(created.isError) << created.text;
  const long long id = numberAfter(created.text, "Created draft ");
  ASSERT_GT(id, 0) << created.text;
  const std::string note = std::to_string(id);
  EXPECT_NE(created.text.find("(rev 1, trust ai, language en)"), std::string::npos);

  auto appended = mcp.call("append_section",
                           R"({"note":")" + note + R"(","anchor":"## Steps","markdown":"- two"})");
  EXPECT_EQ(appended.text, "Appended to note " + note + " under ## Steps; it is now rev 2.");

  // Names rev 1 although the append has moved the note to 2. The refusal must change nothing,
  // which is why the next update arrives at 3 and not 4.
  auto stale = mcp.call("update_draft", R"({"note":")" + note + R"(","markdown":"lost","rev":1})");
  EXPECT_TRUE(stale.isError);
  EXPECT_NE(stale.text.find("lorwick API error (HTTP 409) rev_conflict"), std::string::npos)
      << stale.text;
  EXPECT_NE(stale.text.find("Current server copy:\n{\n  \"ok\": false,"), std::string::npos);
  EXPECT_NE(stale.text.find("- two"), std::string::npos);  // the server's copy has the append

  // Sends no rev this time; the answer names the revision it was based on.
  auto updated =
      mcp.call("update_draft", R"({"note":")" + note +
                                   R"(","markdown":"Intro v2.\n\n## Steps\n\n- one\n- two\n"})");
  EXPECT_EQ(updated.text, "Updated note " + note + "; it is now rev 3 (based on rev 2).");

  auto revisions = mcp.call("get_revisions", R"({"note":")" + note + R"("})");
  EXPECT_NE(revisions.text.find("| 2 | agent | "), std::string::npos) << revisions.text;
  EXPECT_NE(revisions.text.find("| appended under ## Steps |"), std::string::npos);

  // Publishing goes through the sandbox's own command line, in a separate process on the same
  // database, and queues the task that the next step lists.
  EXPECT_EQ(human({"publish", note}),
            "note " + note + " published; 1 translation task(s) queued\n");
  auto tasks = mcp.call("list_translation_tasks", "{}");
  // Begins just after the task number, which is not known in advance: the note, its revision 3,
  // the source and target languages, and the title.
  const std::string row = " | " + note + " | 3 | en | zh-Hans | E2E note |";
  auto at = tasks.text.find(row);
  ASSERT_NE(at, std::string::npos) << tasks.text;
  // Cuts out the cell before the match. For "| 4 | 12 | 3 |" the match starts at 3 and the cell's
  // bar is at 0, so one character is taken from position 2: "4".
  const std::string task = tasks.text.substr(tasks.text.rfind("| ", at - 1) + 2,
                                             at - tasks.text.rfind("| ", at - 1) - 2);

  // The task number goes in without quotes, as a JSON number. source_rev is 3, the revision shown
  // in the task's row.
  auto done = mcp.call("complete_translation",
                       R"({"task":)" + task + R"(,"markdown":"简介。","source_rev":3})");
  ASSERT_FALSE(done.isError) << done.text;
  const long long draft = numberAfter(done.text, "Draft ");
  ASSERT_GT(draft, 0) << done.text;
  EXPECT_TRUE(done.text.ends_with("\nIt is NOT public: a human reviews and publishes it."));
  auto page = mcp.call("get_note", R"({"note":")" + std::to_string(draft) + R"("})");
  EXPECT_NE(page.text.find("- languages: en, zh-Hans (this one)\n- translates: " + note + "\n"),
            std::string::npos)
      << page.text;
  // A finished task cannot be completed twice; the second attempt must be refused and not create
  // another draft.
  auto again = mcp.call("complete_translation", R"({"task":)" + task + R"(,"markdown":"x"})");
  EXPECT_TRUE(again.isError);
  EXPECT_NE(again.text.find("task_done"), std::string::npos) << again.text;

  fakes::ProcessResult end = mcp.finish();
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST_F(SandboxE2E, TheServicesRefusalsReachTheAgentWithAdvice) {
  struct Case {
    const char* name;
    std::string key, tool, arguments;
    std::vector<std::string> says;
  };
  // The note numbers rely on the seeded data: 1 can be read but lacks the anchor, and 7 is another
  // account's draft. That draft is answered with 404, in words that do not reveal whether it
  // exists.
  const std::vector<Case> cases = {
      {"writing without a key",
       "",
       "create_draft",
       R"({"title":"t","markdown":"m"})",
       {"(HTTP 401) unauthorized", "\nLORWICK_KEY is missing, revoked, or wrong."}},
      {"listing with a wrong key",
       "lwsk_ffffffffffffffffffffffffffffffff",
       "list_my_notes",
       "{}",
       {"(HTTP 401) unauthorized: the API key is not recognised"}},
      {"another account's draft",
       key_,
       "get_note",
       R"({"note":"7"})",
       {"(HTTP 404) not_found: note 7 does not exist or is not visible to you"}},
      {"an anchor the note lacks",
       key_,
       "append_section",
       R"({"note":"1","anchor":"## Nowhere","markdown":"x"})",
       {"(HTTP 422) anchor_not_found", "hint: its headings are: \"## Setup and hold\""}},
      {"an unknown task",
       key_,
       "complete_translation",
       R"({"task":999,"markdown":"x"})",
       {"(HTTP 404) not_found: no translation task 999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpSession mcp(env(c.key));
    // Succeeds even with a missing or wrong key: the key only matters once a tool reaches the
    // service.
    ASSERT_TRUE(mcp.initialize());
    auto r = mcp.call(c.tool, c.arguments);
    EXPECT_TRUE(r.isError);
    for (const auto& s : c.says) EXPECT_NE(r.text.find(s), std::string::npos) << r.text;
    // A refused call is an ordinary result for the session, so the program still ends with 0.
    EXPECT_EQ(mcp.finish().status, 0);
  }
}

}  // namespace
}  // namespace lorwick::e2e

#endif  // LORWICK_SANDBOX_BINARY
