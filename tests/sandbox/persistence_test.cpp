// A file database keeps everything across a shutdown: in-process, and for the
// real program stopped by SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "fakes/process.h"
#include "sandbox_harness.h"

namespace lorwick::sandbox::testing {
namespace {

using std::chrono::milliseconds;

#ifdef LORWICK_SANDBOX_BINARY
// Exists only when the build defines the path of the program, as do the tests that run it.
fakes::ProcessSpec sandboxProgram(std::vector<std::string> args) {
  fakes::ProcessSpec spec;
  spec.program = LORWICK_SANDBOX_BINARY;
  spec.args = std::move(args);
  return spec;
}
#endif

TEST_F(SandboxTest, AFileDatabaseSurvivesAServerStop) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string db = dir.file("kb.sqlite");
  TearDown();  // drop the fixture's in-memory sandbox
  // The old sandbox has to be gone by now: startSandbox replaces store_ before server_, so a
  // server still running would outlive the store it was built on.
  startSandbox(db);
  const std::string key = account("alice", {"fr"});
  const std::int64_t id = intOf(createNote(key, "Kept", "## A\n\none\n"), "id");
  // Creating the note made revision 1, which the patch names as its base. The append makes
  // revision 2.
  ASSERT_EQ(request("PATCH", "/api/v1/notes/" + std::to_string(id), key,
                    R"({"mode":"append","markdown":"two","rev":1,"anchor":"## A"})")
                .status,
            200);
  ASSERT_TRUE(store().publish(id).has_value());
  // The server goes before the store it refers to, and both go before the file is reopened, so
  // what follows can come only from disk. TearDown later finds null pointers and does nothing.
  server_->stop();
  server_.reset();
  store_.reset();

  auto reopened = Store::open(db);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  auto acct = (*reopened)->authenticate(key);
  ASSERT_TRUE(acct.has_value());
  auto note = (*reopened)->readNote(id, acct->id, false);
  ASSERT_TRUE(note.has_value());
  // Still 2 after publishing: a change of status adds no revision, which the count of revisions
  // below confirms.
  EXPECT_EQ(note->rev, 2);
  EXPECT_EQ(note->status, "published");
  EXPECT_EQ(note->markdown, "## A\n\none\n\ntwo\n");
  auto revs = (*reopened)->revisions(id, acct->id);
  ASSERT_TRUE(revs.has_value());
  EXPECT_EQ(revs->size(), 2u);
  auto tasks = (*reopened)->tasks(*acct, 10);
  ASSERT_TRUE(tasks.has_value());
  // One published note and one translation language, "fr", make one task.
  EXPECT_EQ(tasks->count, 1);
}

#ifdef LORWICK_SANDBOX_BINARY
TEST(SandboxProgram, StopsCleanlyOnASignalAndKeepsEveryAnsweredWrite) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string db = dir.file("kb.sqlite");
    std::string key;
    {
      // The inner scope closes this store before the child process opens the same file.
      auto store = Store::open(db);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE((*store)->createAccount("alice", "en").has_value());
      key = (*store)->addKey("alice", "k").value_or("");
    }

    // Port 0 lets the system choose a free port. The child prints the chosen one as its first line
    // of output, which also tells the test that it can connect.
    auto child = fakes::ChildProcess::start(sandboxProgram({"--db", db, "serve", "--port", "0"}));
    ASSERT_TRUE(child.has_value()) << child.error();
    auto line = child->readLine(milliseconds(20'000));
    ASSERT_TRUE(line.has_value()) << child->stderrSoFar();
    const int port = std::stoi(*line);
    ASSERT_GT(port, 0);

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(10);
    httplib::Headers auth = {{"Authorization", "Bearer " + key}};
    std::vector<std::int64_t> ids;
    // Each answer is checked for 201 before the next request goes out, so all five ids belong to
    // confirmed writes when the signal is sent.
    for (int i = 0; i < 5; ++i) {
      auto res = cli.Post("/api/v1/notes", auth,
                          R"({"title":"n)" + std::to_string(i) + R"(","markdown":"body"})",
                          "application/json");
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      ASSERT_EQ(res->status, 201) << res->body;
      auto v = json::parse(res->body);
      ASSERT_TRUE(v.has_value());
      ids.push_back(intOf(*v->find("note"), "id"));
    }

    // Sent straight after the last answer, with no pause in which a late write could reach the
    // file unnoticed.
    child->kill(sig);
    fakes::ProcessResult result = child->finish(milliseconds(20'000));
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << result.err;
    // The default action of either signal would kill the process, so status 0 shows that the
    // program caught it and returned from its own shutdown.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");  // nothing after the port line
    EXPECT_NE(result.err.find("stopping"), std::string::npos) << result.err;
    // The account's key must not show up in the log.
    EXPECT_EQ(result.err.find(key), std::string::npos);
    // A person reads the value for lorwick-mcp's LORWICK_BASE: the root URL,
    // with nothing after the port (the program adds /api/v1 itself).
    EXPECT_NE(result.err.find("LORWICK_BASE=http://127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos)
        << result.err;

    // The child has ended, so this store sees just what it left in the file.
    auto store = Store::open(db);
    ASSERT_TRUE(store.has_value());
    auto acct = (*store)->authenticate(key);
    ASSERT_TRUE(acct.has_value());
    for (auto id : ids) EXPECT_TRUE((*store)->readNote(id, acct->id, false).has_value()) << id;
  }
}

TEST(SandboxProgram, RefusesAPortInUse) {
  auto store = Store::open("");
  ASSERT_TRUE(store.has_value());
  // Only holds a port. It stays in scope to the end of the test, so the port is taken for the
  // child's whole run.
  HttpServer busy(**store, ApiOptions{});
  auto port = busy.start(0);
  ASSERT_TRUE(port.has_value());
  auto run = fakes::runProcess(sandboxProgram({"serve", "--port", std::to_string(*port)}), "",
                               milliseconds(20'000));
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 1);
  // Output stays empty on failure, so a caller waiting for the port line cannot mistake an error
  // for a port.
  EXPECT_EQ(run->out, "");
  EXPECT_NE(run->err.find("cannot listen on 127.0.0.1:" + std::to_string(*port)), std::string::npos)
      << run->err;
}
#endif

}  // namespace
}  // namespace lorwick::sandbox::testing
