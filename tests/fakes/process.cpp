/*
 * Starts a child with posix_spawn on three pipes and drives it through one poll loop, pump.
 * Reading a line, writing input, waiting for text on standard error and finishing each hand pump a
 * deadline and a condition, and it moves bytes between the pipes and the buffers in State until
 * one of the two is met. State owns the pid and the descriptors, and its destructor ends a child
 * that was never finished. finish moves the gathered output out of State, so it comes last.
 */
#include "fakes/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

extern char** environ;

namespace lorwick::fakes {
namespace {

using Clock = std::chrono::steady_clock;

// Without a process file descriptor the exit is noticed by polling waitpid at
// this interval.
constexpr int kExitPollMillis = 10;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Rounds up, so 0.3 ms left gives 1 and not 0, which pump takes as the deadline having passed. The
// cap keeps the value within int for poll; a longer wait just goes round pump's loop again.
int millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](std::string_view name) {
    if (std::find(spec.unsetEnv.begin(), spec.unsetEnv.end(), name) != spec.unsetEnv.end()) {
      return true;
    }
    // An inherited variable that setEnv also names is left out, so the child never gets two
    // entries for it: with PATH=/bin inherited and PATH=/x set, only PATH=/x is passed.
    return std::any_of(spec.setEnv.begin(), spec.setEnv.end(),
                       [&](const auto& kv) { return kv.first == name; });
  };
  if (!spec.clearEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!dropped(nameOf(*e))) env.emplace_back(*e);
    }
  }
  for (const auto& [name, value] : spec.setEnv) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

// A descriptor of -1 means closed or absent, and pump leaves it out of its poll set. Once reaped
// is true the pid may belong to another process, so it must not be signalled or waited for again.
struct ChildProcess::State {
  pid_t pid = -1;
  int inFd = -1;
  int outFd = -1;
  int errFd = -1;
  int pidFd = -1;  // -1 when the kernel offers no process file descriptors
  bool reaped = false;
  int waitStatus = 0;
  bool killedOnTimeout = false;
  std::string out;
  std::string err;

  ~State() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      reapBlocking();
    }
    closeFd(inFd);
    closeFd(outFd);
    closeFd(errFd);
    closeFd(pidFd);
  }

  void reapBlocking() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    markReaped(st);
  }

  void markReaped(int st) {
    reaped = true;
    waitStatus = st;
    closeFd(pidFd);
  }

  void tryReap() {
    // waitpid succeeds only once per child, so a second call after reaping would lose nothing but
    // could not find the status again; waitStatus keeps it.
    if (reaped) return;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) markReaped(st);
  }

  // Reads what is available on `fd` into `buf`; closes `fd` at its end.
  static void drain(int& fd, std::string& buf) {
    char chunk[65536];
    // Relies on the descriptor being non-blocking: the loop ends at EAGAIN with the descriptor
    // still open, where a blocking read would wait past the caller's deadline.
    while (fd >= 0) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        closeFd(fd);
      } else if (errno == EINTR) {
        continue;
      } else {
        if (errno != EAGAIN && errno != EWOULDBLOCK) closeFd(fd);
        return;
      }
    }
  }

  // Moves output along (and `pending` into standard input, if given) until
  // `done()` holds or the deadline passes. Returns done().
  bool pump(Clock::time_point deadline, const std::function<bool()>& done,
            std::string_view* pending = nullptr, bool* writeFailed = nullptr, bool readOut = true) {
    // The condition is tested before any waiting, so a line or text that is already buffered is
    // found at once, even with a timeout of zero.
    while (!done()) {
      pollfd fds[4];
      nfds_t n = 0;
      int outIdx = -1, errIdx = -1, pidIdx = -1, inIdx = -1;
      if (outFd >= 0 && readOut) {
        outIdx = static_cast<int>(n);
        fds[n++] = {outFd, POLLIN, 0};
      }
      if (errFd >= 0) {
        errIdx = static_cast<int>(n);
        fds[n++] = {errFd, POLLIN, 0};
      }
      if (pidFd >= 0 && !reaped) {
        pidIdx = static_cast<int>(n);
        fds[n++] = {pidFd, POLLIN, 0};
      }
      if (pending != nullptr && !pending->empty() && inFd >= 0) {
        inIdx = static_cast<int>(n);
        fds[n++] = {inFd, POLLOUT, 0};
      }
      // Without a process descriptor nothing in the poll set reports the exit, so the wait is cut
      // into short slices with a waitpid after each.
      const bool pollExit = pidFd < 0 && !reaped;
      // With nothing left to poll and no exit to wait for, no later round could change the
      // outcome.
      if (n == 0 && !pollExit) return done();
      int wait = millisUntil(deadline);
      if (wait == 0) return done();
      if (pollExit) wait = std::min(wait, kExitPollMillis);
      const int ready = ::poll(fds, n, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return done();
      }
      // Any event counts, not just POLLIN: when the writer closes its end poll may report only
      // POLLHUP, and drain has to run to see the end and close the descriptor.
      if (outIdx >= 0 && fds[outIdx].revents != 0) drain(outFd, out);
      if (errIdx >= 0 && fds[errIdx].revents != 0) drain(errFd, err);
      if (pidIdx >= 0 && fds[pidIdx].revents != 0) tryReap();
      if (pollExit) tryReap();
      if (inIdx >= 0 && fds[inIdx].revents != 0) {
        // The pipe may take only part of the data, so the view is advanced by what was written and
        // the rest waits for the next round. A reader that has gone away makes this fail with
        // EPIPE, which ends the loop.
        const ssize_t w = ::write(inFd, pending->data(), pending->size());
        if (w > 0) {
          pending->remove_prefix(static_cast<std::size_t>(w));
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          if (writeFailed != nullptr) *writeFailed = true;
          return done();
        }
      }
    }
    return true;
  }
};

// These members are defined here because unique_ptr needs the complete State to destroy it. A
// moved-from ChildProcess holds no State, so its other methods must not be called.
ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessSpec& spec) {
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  // Everything the child needs is built before it is started.
  std::vector<std::string> argvStore;
  argvStore.push_back(spec.argv0.value_or(spec.program));
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  // The pointers are taken only after argvStore is complete, since a later push_back could move
  // the strings and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(spec);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // Close-on-exec keeps the parent's ends out of this child and of others started later. A stray
  // copy of the write end of standard input would keep the child from ever seeing the end of its
  // input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    closeAll();
    return std::unexpected(errnoText("pipe", e));
  }
  if (spec.brokenStdout) closeFd(out[0]);
  // The flag belongs to the open pipe end and not to the descriptor number, so it carries over to
  // the child's descriptor 1 made by dup2.
  if (spec.nonBlockingStdout) ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // File actions run in the order they were added, so these closes must follow the dup2 calls,
  // which would otherwise open the descriptors again.
  for (int fd : spec.closedDescriptors) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this reset the child would inherit the
  // parent's ignored SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc and not errno goes into the message.
  const int rc =
      ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return std::unexpected(errnoText(("start " + spec.program).c_str(), rc));
  }

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->inFd = in[1];
  state->outFd = out[0];
  state->errFd = err[0];
  // State owns these three ends now; setting them to -1 makes closeAll skip them. Closing the
  // child's ends here is what lets the parent see end of output once the child has gone.
  in[1] = out[0] = err[0] = -1;
  closeAll();  // the child's ends
  for (int fd : {state->inFd, state->outFd, state->errFd}) {
    // Only the parent's ends become non-blocking, as drain and the write in pump need. The
    // opposite ends have flags of their own, so the child's are unchanged.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
#ifdef SYS_pidfd_open
  const long pidFd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidFd >= 0) state->pidFd = static_cast<int>(pidFd);
#endif
  return ChildProcess(std::move(state));
}

pid_t ChildProcess::pid() const {
  return s_->pid;
}

bool ChildProcess::write(std::string_view data, Millis timeout) {
  if (s_->inFd < 0) return false;
  bool failed = false;
  std::string_view pending = data;
  // Output is gathered while writing, so a child that fills its output pipe before reading more
  // input does not deadlock with the test. On a timeout, part of the data may already have been
  // delivered.
  s_->pump(
      Clock::now() + timeout, [&] { return pending.empty() || failed; }, &pending, &failed);
  return pending.empty() && !failed;
}

bool ChildProcess::writeWithoutReading(std::string_view data, Millis timeout) {
  if (s_->inFd < 0) return false;
  bool failed = false;
  std::string_view pending = data;
  s_->pump(
      Clock::now() + timeout, [&] { return pending.empty() || failed; }, &pending, &failed, false);
  return pending.empty() && !failed;
}

void ChildProcess::closeStdin() {
  closeFd(s_->inFd);
}

std::optional<std::string> ChildProcess::readLine(Millis timeout) {
  State& s = *s_;
  // The end of output also stops the wait, so the search is repeated afterwards. With "ab\ncd"
  // buffered, "ab" is returned and "cd" stays for the next call.
  s.pump(Clock::now() + timeout,
         [&] { return s.out.find('\n') != std::string::npos || s.outFd < 0; });
  const std::size_t nl = s.out.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = s.out.substr(0, nl);
  s.out.erase(0, nl + 1);
  return line;
}

bool ChildProcess::waitForStderr(std::string_view text, Millis timeout) {
  State& s = *s_;
  return s.pump(Clock::now() + timeout, [&] {
    return s.err.find(text) != std::string::npos || s.errFd < 0;
  }) && s.err.find(text) != std::string::npos;
}

ProcessResult ChildProcess::finish(Millis timeout) {
  State& s = *s_;
  // Both the ends of output and the exit are needed. A child that has exited but left a process of
  // its own holding a pipe keeps this waiting until the deadline; the result then has timedOut set
  // together with the child's real exit status.
  const bool done =
      s.pump(Clock::now() + timeout, [&] { return s.outFd < 0 && s.errFd < 0 && s.reaped; });
  if (!done && !s.reaped) {
    ::kill(s.pid, SIGKILL);
    s.reapBlocking();
    s.killedOnTimeout = true;
  }
  // Whatever is still buffered in the pipes (nothing more will come from a
  // child that is gone, unless it left children of its own holding them).
  State::drain(s.outFd, s.out);
  State::drain(s.errFd, s.err);

  ProcessResult r;
  r.timedOut = s.killedOnTimeout || !done;
  if (WIFEXITED(s.waitStatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(s.waitStatus);
  } else if (WIFSIGNALED(s.waitStatus)) {
    r.signal = WTERMSIG(s.waitStatus);
  }
  r.out = std::move(s.out);
  r.err = std::move(s.err);
  s.out.clear();
  s.err.clear();
  return r;
}

const std::string& ChildProcess::stdoutSoFar() const {
  return s_->out;
}
const std::string& ChildProcess::stderrSoFar() const {
  return s_->err;
}

void ChildProcess::kill(int signal) {
  // Reaping first notices a child that has already ended. Until it is reaped its pid cannot be
  // reused, so the signal cannot reach an unrelated process.
  s_->tryReap();
  if (!s_->reaped) ::kill(s_->pid, signal);
}

std::string programUnderTest(const std::string& built) {
  const char* other = std::getenv("LORWICK_TEST_PROGRAM");
  // A variable that is set but empty counts as not set.
  return other != nullptr && *other != '\0' ? std::string(other) : built;
}

bool programUnderWine() {
  const char* name = std::getenv("LORWICK_TEST_PROGRAM_NAME");
  return name != nullptr && *name != '\0';
}

std::string programNameSeen(const std::string& argv0) {
  const char* name = std::getenv("LORWICK_TEST_PROGRAM_NAME");
  return name != nullptr && *name != '\0' ? std::string(name) : argv0;
}

std::expected<ProcessResult, std::string> runProcess(const ProcessSpec& spec,
                                                     std::string_view input,
                                                     std::chrono::milliseconds timeout) {
  auto child = ChildProcess::start(spec);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + timeout;
  // A child that exits without reading its input is not an error here; the
  // result tells how it ended.
  if (!input.empty()) (void)child->write(input, timeout);
  child->closeStdin();
  // Writing and finishing share one deadline: with a timeout of 10000 ms and 3000 ms spent
  // writing, finish gets about 7000. The lower bound of 0 covers a write that used up all the
  // time.
  const auto left =
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return child->finish(left);
}

}  // namespace lorwick::fakes
