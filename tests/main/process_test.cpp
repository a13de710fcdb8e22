// The child-process helper that the end-to-end tests rely on.
#include "fakes/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace lorwick::fakes {
namespace {

// Going through sh -c lets one line of script decide the child's output, redirections and exit
// status.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

TEST(Process, CollectsOutputAndStatus) {
  struct Case {
    std::string script;
    std::string input;
    int status;
    std::string out, err;
  };
  // The texts lack a final line break on purpose: output has to come back byte for byte. In the
  // last row the child exits without reading its input, which must not count as a failure of the
  // run.
  const std::vector<Case> cases = {
      {"printf out; printf err >&2; exit 3", "", 3, "out", "err"},
      {"cat", "line 1\nline 2", 0, "line 1\nline 2", ""},
      {"cat >&2", "to stderr", 0, "", "to stderr"},
      {"exit 0", "ignored input", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto r = runProcess(shell(c.script), c.input);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

// Both streams are drained while waiting, so a child that fills one pipe
// while the test waits on the other does not deadlock.
TEST(Process, LargeOutputOnBothStreams) {
  // The last 5 bytes are written only after 700,000 bytes have gone to standard error, so the
  // total of 1,000,005 is reached only if that pipe was emptied as well.
  const auto r = runProcess(
      shell("head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; head -c 5 /dev/zero"), "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out.size(), 1'000'005u);
  EXPECT_EQ(r->err.size(), 700'000u);
}

TEST(Process, ConversationLineByLine) {
  auto child =
      ChildProcess::start(shell("while read -r l; do echo \"got $l\"; done; echo bye >&2"));
  ASSERT_TRUE(child.has_value()) << child.error();
  // The empty word sends a bare line break and must come back as "got " with its trailing space.
  for (const std::string word : {"a", "b c", ""}) {
    ASSERT_TRUE(child->write(word + "\n"));
    EXPECT_EQ(child->readLine(), "got " + word);
  }
  // The end of input makes the script's read fail and so ends its loop. Without this the next
  // readLine would wait for a line that never comes.
  child->closeStdin();
  EXPECT_EQ(child->readLine(), std::nullopt);  // output ended
  const ProcessResult r = child->finish();
  EXPECT_EQ(r.status, 0);
  // Lines already taken with readLine are not repeated in the result.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bye\n");
  // The child is gone: writing fails instead of raising SIGPIPE here.
  EXPECT_FALSE(child->write("late\n"));
}

TEST(Process, KillsAChildThatOutlivesItsWait) {
  // With exec, sleep takes over the shell's process, so the kill hits it directly and no
  // grandchild is left holding the pipes open.
  auto child = ChildProcess::start(shell("echo started; exec sleep 600"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(child->readLine(), "started");
  // The line read before this proves that the script was running, so the 50 ms are spent on the
  // sleep and not on starting up.
  const ProcessResult r = child->finish(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, Environment) {
  ::setenv("LORWICK_PROCESS_TEST_A", "from parent", 1);
  ::setenv("LORWICK_PROCESS_TEST_B", "dropped", 1);
  struct Case {
    // Drops the inherited variables, while those in `set` still arrive: the last row gives
    // "[][][only]".
    bool clear;
    std::vector<std::string> unset;
    std::vector<std::pair<std::string, std::string>> set;
    // Holds the variables A, B and C in that order; a missing one prints as "[]". In the second
    // row A is inherited, B removed and C added, hence "[from parent][][c]".
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, {}, {}, "[from parent][dropped][]"},
      {false, {"LORWICK_PROCESS_TEST_B"}, {{"LORWICK_PROCESS_TEST_C", "c"}}, "[from parent][][c]"},
      {false, {}, {{"LORWICK_PROCESS_TEST_A", "replaced"}}, "[replaced][dropped][]"},
      {true, {}, {{"LORWICK_PROCESS_TEST_C", "only"}}, "[][][only]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ProcessSpec spec = shell(
        "printf '[%s][%s][%s]' \"$LORWICK_PROCESS_TEST_A\" \"$LORWICK_PROCESS_TEST_B\" "
        "\"$LORWICK_PROCESS_TEST_C\"");
    spec.clearEnv = c.clear;
    spec.unsetEnv = c.unset;
    spec.setEnv = c.set;
    const auto r = runProcess(spec, "");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, c.want);
  }
  ::unsetenv("LORWICK_PROCESS_TEST_A");
  ::unsetenv("LORWICK_PROCESS_TEST_B");
}

TEST(Process, BrokenStdoutAndMissingProgram) {
  // Ignoring SIGPIPE turns the failed write into an error of echo, so the shell lives on to exit
  // with 9. Otherwise the signal could end it first and there would be no exit status to check.
  ProcessSpec spec = shell("trap '' PIPE; echo x || exit 9");
  spec.brokenStdout = true;
  const auto r = runProcess(spec, "");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 9);

  // A program that cannot be started is reported by start itself, with its path in the error, and
  // not as a child with some exit status.
  ProcessSpec missing;
  missing.program = "/nonexistent/lorwick-test-program";
  const auto m = ChildProcess::start(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("/nonexistent/lorwick-test-program"), std::string::npos);
}

}  // namespace
}  // namespace lorwick::fakes
