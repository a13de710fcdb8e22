// Child processes for end-to-end tests: start a program with pipes on its
// standard input, output and error, talk to it, and collect what it wrote and
// how it ended. Every wait takes a timeout; a child that outlives its wait is
// killed (SIGKILL) and reported as timed out, so a hung program fails the test
// instead of hanging the suite.
//
// Output is gathered from standard output and standard error together while
// any call waits, so a child that writes a lot on one stream never blocks
// while the test waits on the other.
//
// Starting the first child makes the test process ignore SIGPIPE, so that
// writing to a child that has gone away is a failed write(), not the end of the
// test binary. The child starts with SIGPIPE at its default action and no
// signals blocked.
//
// Thread safety: a ChildProcess belongs to one thread at a time. Separate
// ChildProcess objects may be used from different threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorwick::fakes {

struct ProcessSpec {
  std::string program;               // path of the executable (no PATH search)
  std::vector<std::string> args;     // the words after argv[0]
  std::optional<std::string> argv0;  // argv[0]; `program` when not set
  // The child's environment: the test's own environment without the names in
  // `unsetEnv` (all of it when `clearEnv`), then every pair of `setEnv`
  // (which replaces a variable of the same name).
  bool clearEnv = false;
  std::vector<std::string> unsetEnv;
  std::vector<std::pair<std::string, std::string>> setEnv;
  // The child's standard output is a pipe whose reading end is already
  // closed, so every write to it fails with EPIPE (or raises SIGPIPE).
  bool brokenStdout = false;
  // Standard descriptors (0, 1, 2) the child starts without: closed, as with
  // the shell's `<&-` or `>&-`.
  std::vector<int> closedDescriptors;
  // The child's standard output is non-blocking, as some hosts hand it over:
  // a write to a full pipe fails with EAGAIN instead of waiting.
  bool nonBlockingStdout = false;
};

struct ProcessResult {
  bool exited = false;    // ended by itself through exit(); `status` holds its status
  int status = -1;        // exit status, or -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // killed because it outlived the wait
  std::string out;        // everything it wrote on standard output
  std::string err;        // everything it wrote on standard error
};

class ChildProcess {
 public:
  using Millis = std::chrono::milliseconds;

  // Starts the program; the error text says why it could not be started.
  static std::expected<ChildProcess, std::string> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();

  pid_t pid() const;

  // Writes all of `data` to the child's standard input. False when standard
  // input is closed, the child stopped reading (it ended or closed its end),
  // or not everything could be written within `timeout`.
  bool write(std::string_view data, Millis timeout = Millis(10'000));
  // The same, but standard output is left unread meanwhile, as by a client
  // that writes all its requests before it reads an answer.
  bool writeWithoutReading(std::string_view data, Millis timeout = Millis(10'000));
  // Closes the child's standard input: the child sees the end of its input.
  void closeStdin();

  // The next complete line of standard output without its "\n", waiting at
  // most `timeout` for it. nullopt when the output ended (or time ran out)
  // before a whole line; a partial last line stays in stdoutSoFar().
  std::optional<std::string> readLine(Millis timeout = Millis(10'000));

  // Waits at most `timeout` until standard error holds `text`; false when
  // it ended (or time ran out) first. Standard output is gathered meanwhile.
  bool waitForStderr(std::string_view text, Millis timeout = Millis(10'000));

  // Reads both outputs to their end and waits for the child to end, all
  // within `timeout`; past it the child is killed and the result says
  // timedOut. Standard input is left as it is: close it first when the
  // child waits for the end of its input. The result's `out` holds what
  // readLine has not returned yet. May be called once.
  ProcessResult finish(Millis timeout = Millis(10'000));

  // Output gathered so far and not yet returned by readLine (stdout), or
  // everything gathered so far (stderr).
  const std::string& stdoutSoFar() const;
  const std::string& stderrSoFar() const;

  // Sends a signal to the child if it is still running.
  void kill(int signal);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// The program that the end-to-end tests start: `built`, the Linux binary of
// this build, unless LORWICK_TEST_PROGRAM names another command to run in its
// place (the Windows exe through wine, see tests/CMakeLists.txt).
std::string programUnderTest(const std::string& built);
// Whether that other command runs the program under wine.
bool programUnderWine();
// The name the program sees as its first word when started with `argv0`:
// `argv0` itself, except under wine, which always passes the exe's Windows
// path (LORWICK_TEST_PROGRAM_NAME).
std::string programNameSeen(const std::string& argv0);

// Starts the program, writes `input` to its standard input, closes it, and
// finishes within `timeout`.
std::expected<ProcessResult, std::string> runProcess(
    const ProcessSpec& spec, std::string_view input,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

}  // namespace lorwick::fakes
