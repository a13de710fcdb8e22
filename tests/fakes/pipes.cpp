/*
 * Moves bytes through raw descriptors with poll() guarding the timed reads. A call that takes a
 * timeout turns it into one fixed steady-clock deadline, so many small reads cannot stretch the
 * total wait. LineReader keeps bytes it has taken beyond a line in its own buffer, so once it is
 * in use the descriptor should be read through it alone; next() and rest() both start from that
 * buffer.
 */
#include "pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace lorwick::fakes {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or `deadline` passes; true when readable.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts poll() does not restart the wait. The
    // cast rounds down: with 0.4 ms left the count is 0 and the wait is over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_ = fds[0];
  write_ = fds[1];
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (read_ >= 0) ::close(read_);
  // The -1 makes a second call do nothing, which the destructor relies on after an early close.
  read_ = -1;
}

void Pipe::closeWrite() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string readAll(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string out;
  char buf[65536];
  while (waitReadable(fd, deadline)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before waiting. After one read of "a\nb\nc", two calls return "a" and
    // "b" without touching the descriptor, and "c" stays for a later call or for rest().
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (!waitReadable(fd_, deadline)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string LineReader::rest(std::chrono::milliseconds timeout) {
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  out += readAll(fd_, timeout);
  return out;
}

void ignoreSigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace lorwick::fakes
