// The platform layer on Linux (and other POSIX systems).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "support/platform.h"

namespace lorwick::support::platform {

namespace {

// Puts a pipe end on standard descriptor `fd` when the process was started
// with it closed. Otherwise the first descriptor the program opens for itself
// (the poller's) would take its number, and input would be read from it or
// answers written into it. A pipe is used rather than /dev/null, which an
// empty root may lack: for input, the reading end of a pipe with no writer (an
// empty input); for output, the reading end, which refuses writes ("bad file
// descriptor", as a closed output would); for the log, the writing end of a
// pipe with no reader, which drops what is written.
void reserveStandardDescriptor(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int ends[2];
  if (::pipe(ends) != 0) return;
  const int keep = fd == 2 ? ends[1] : ends[0];
  if (keep != fd) (void)::dup2(keep, fd);
  for (int end : ends) {
    if (end != fd) ::close(end);
  }
}

}  // namespace

void prepareProcess() {
  for (int fd = 0; fd <= 2; ++fd) reserveStandardDescriptor(fd);
  // A closed standard output must surface as a failed write, not as a silent
  // death of the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void expectBurstOfFrees() {
#ifdef __GLIBC__
  mallopt(M_MXFAST, 0);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return words;
}

std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor someone made non-blocking is full, not broken: wait for
      // room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, -1);
        continue;
      }
      return fail(errnoText(errno));
    }
    if (n == 0) return fail("wrote nothing");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string errnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string s = desc != nullptr ? desc : fmt::format("error {}", err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string socketErrorText(long err) {
  return errnoText(static_cast<int>(err));
}

namespace {

// Linux 6.3 and later (<linux/in.h>); older kernels refuse it, and nothing
// changes.
constexpr int kLocalPortRange = 51;

}  // namespace

std::optional<SocketHandle> openSocket(int family, int type, int protocol, long& err) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    err = errno;
    return std::nullopt;
  }
  if ((family == AF_INET || family == AF_INET6) && type == SOCK_STREAM) {
    // Left to itself, connect() looks for a free local port among the even
    // ports of the system's range first, and scans every one of them before
    // it tries an odd one: once a program holds more connections to one
    // service than there are even ports (14,116 in the usual range), each
    // new connection costs a scan of them all. A port range of the socket's
    // own, here the whole system range (bounds outside it mean the system's
    // own), has the search take the ports in turn from where the last one
    // was found.
    const std::uint32_t wholeRange = 0xFFFFu << 16;
    (void)::setsockopt(s, IPPROTO_IP, kLocalPortRange, &wholeRange, sizeof wholeRange);
  }
  return static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle sock) {
  ::close(static_cast<int>(sock));
}

bool socketHasPeer(SocketHandle sock) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(static_cast<int>(sock), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

bool parseIpv4(const std::string& text, std::array<unsigned char, 16>& bytes) {
  return inet_pton(AF_INET, text.c_str(), bytes.data()) == 1;
}

bool parseIpv6(const std::string& text, std::array<unsigned char, 16>& bytes) {
  return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

std::optional<LocalTime> localTime(std::time_t t) {
  LocalTime lt;
  if (localtime_r(&t, &lt.tm) == nullptr) return std::nullopt;
  lt.offsetSeconds = lt.tm.tm_gmtoff;
  return lt;
}

namespace {

class NonBlockingOutput final : public Output {
 public:
  // `own`: a descriptor of this object's own, closed with it; otherwise
  // `fd` is the caller's, and `restoreFlags` (when not -1) are put back.
  NonBlockingOutput(int fd, bool own, bool socket, int restoreFlags)
      : fd_(fd), own_(own), socket_(socket), restoreFlags_(restoreFlags) {}
  ~NonBlockingOutput() override {
    if (own_) {
      ::close(fd_);
    } else if (restoreFlags_ != -1) {
      (void)::fcntl(fd_, F_SETFL, restoreFlags_);
    }
  }
  Kind kind() const override { return Kind::kNonBlocking; }
  SocketHandle handle() const override { return static_cast<SocketHandle>(fd_); }
  Result<std::size_t> writeSome(std::string_view data) override {
    for (;;) {
      // A socket takes the no-wait flag per call, leaving the descriptor's
      // own flags (shared with the host) alone.
      const ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
      return fail(errnoText(errno));
    }
  }

 private:
  int fd_;
  bool own_;
  bool socket_;
  int restoreFlags_;
};

// A descriptor written as it is: a regular file, or one that waits (a
// terminal), which the caller then writes from a thread of its own.
class PlainOutput final : public Output {
 public:
  PlainOutput(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  Kind kind() const override { return kind_; }
  SocketHandle handle() const override { return static_cast<SocketHandle>(fd_); }
  Result<std::size_t> writeSome(std::string_view data) override {
    if (auto st = writeAll(fd_, data); !st) return fail(st.error());
    return data.size();
  }

 private:
  int fd_;
  Kind kind_;
};

}  // namespace

std::unique_ptr<Output> Output::open(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  // A descriptor not open for writing (or not open at all) is written as it
  // is, so the write fails as it should; a pipe reopened for writing would
  // take the bytes instead.
  const bool writable = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
  // A file, and a device that is no terminal (/dev/null), take a write at
  // once.
  if (!writable || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ||
      (S_ISCHR(st.st_mode) && ::isatty(fd) == 0)) {
    return std::make_unique<PlainOutput>(fd, Output::Kind::kNeverWaits);
  }
  if (S_ISSOCK(st.st_mode)) return std::make_unique<NonBlockingOutput>(fd, false, true, -1);
  if (S_ISFIFO(st.st_mode)) {
    // A pipe opened anew through /proc is a description of our own, so its
    // non-blocking flag does not reach the host or whoever shares the pipe.
    const std::string path = fmt::format("/proc/self/fd/{}", fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      struct stat ownSt {};
      if (::fstat(own, &ownSt) == 0 && ownSt.st_dev == st.st_dev && ownSt.st_ino == st.st_ino) {
        return std::make_unique<NonBlockingOutput>(own, true, false, -1);
      }
      ::close(own);
    }
    // Without /proc (an empty root) the shared description is switched for
    // the session and put back afterwards.
    if ((flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
      return std::make_unique<NonBlockingOutput>(fd, false, false, flags);
    }
  }
  return std::make_unique<PlainOutput>(fd, Output::Kind::kBlocking);
}

namespace {

// poll() on the input and a wake pipe: stop() writes a byte to the pipe.
class PollReader final : public InputReader {
 public:
  PollReader(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~PollReader() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Result<std::size_t> read(char* buf, std::size_t cap) override {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errnoText(errno));
      }
      if (fds[1].revents != 0) return fail("input closed");
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_, buf, cap);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoText(errno));
      }
      return static_cast<std::size_t>(n);
    }
  }

  void stop() override {
    const char b = 1;
    while (::write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
    }
  }

  Status closeInput() override {
    if (::close(fd_) != 0) return fail(errnoText(errno));
    return {};
  }

 private:
  int fd_;
  int wakeRead_;
  int wakeWrite_;
};

}  // namespace

namespace {

// epoll, level-triggered, with an eventfd for wake-ups.
class EpollPoller final : public Poller {
 public:
  EpollPoller(int ep, int wakeFd) : ep_(ep), wake_(wakeFd) {}
  ~EpollPoller() override {
    ::close(ep_);
    ::close(wake_);
  }

  bool set(SocketHandle handle, int events) override {
    epoll_event ev{};
    ev.events = ((events & kRead) != 0 ? EPOLLIN : 0u) | ((events & kWrite) != 0 ? EPOLLOUT : 0u);
    ev.data.u64 = handle;
    const int fd = static_cast<int>(handle);
    if (fd < 0) return false;
    // Start with the call that usually fits: a descriptor this poller added
    // is changed, any other is added. The other call covers a descriptor
    // that was closed (and left the set by itself) and whose number came back.
    const auto index = static_cast<std::size_t>(fd);
    if (index >= added_.size()) added_.resize(index + 1, false);
    const bool known = added_[index];
    int op = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(ep_, op, fd, &ev) != 0) {
      if (errno != (known ? ENOENT : EEXIST)) return false;
      op = known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
      if (::epoll_ctl(ep_, op, fd, &ev) != 0) return false;
    }
    added_[index] = true;
    return true;
  }

  void remove(SocketHandle handle) override {
    // A descriptor that is already closed has left the set by itself.
    const int fd = static_cast<int>(handle);
    (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    if (fd >= 0 && static_cast<std::size_t>(fd) < added_.size())
      added_[static_cast<std::size_t>(fd)] = false;
  }

  void forget(SocketHandle handle) override {
    // Closing the descriptor takes it out of the set: this program never
    // shares a watched descriptor with another process or a duplicate.
    const int fd = static_cast<int>(handle);
    if (fd >= 0 && static_cast<std::size_t>(fd) < added_.size())
      added_[static_cast<std::size_t>(fd)] = false;
  }

  void wait(int timeoutMs, std::vector<Event>& out) override {
    out.clear();
    epoll_event evs[64];
    const int n = ::epoll_wait(ep_, evs, 64, timeoutMs);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kWakeTag) {
        std::uint64_t count = 0;
        while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        continue;
      }
      int e = 0;
      if ((evs[i].events & (EPOLLIN | EPOLLRDHUP)) != 0) e |= kRead;
      if ((evs[i].events & EPOLLOUT) != 0) e |= kWrite;
      if ((evs[i].events & (EPOLLERR | EPOLLHUP)) != 0) e |= kError;
      out.push_back({evs[i].data.u64, e});
    }
  }

  bool wake() override {
    const std::uint64_t one = 1;
    for (;;) {
      if (::write(wake_, &one, sizeof one) >= 0) return true;
      // EAGAIN: the counter is at its top, so a wake-up is pending anyway.
      if (errno != EINTR) return errno == EAGAIN;
    }
  }

  static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

 private:
  int ep_;
  int wake_;
  std::vector<bool> added_;  // by descriptor: added to the set and not removed since
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail(fmt::format("create poller: {}", errnoText(errno)));
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    const int err = errno;
    ::close(ep);
    return fail(fmt::format("create poller: {}", errnoText(err)));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = EpollPoller::kWakeTag;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, wakeFd, &ev);
  return std::make_unique<EpollPoller>(ep, wakeFd);
}

Result<std::size_t> readSome(int fd, char* buf, std::size_t cap) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A descriptor someone else made non-blocking may have nothing after all.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
    if (errno != EINTR) return fail(errnoText(errno));
  }
}

Result<std::unique_ptr<InputReader>> InputReader::open(int fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return fail(fmt::format("create wake pipe: {}", errnoText(errno)));
  }
  return std::make_unique<PollReader>(fd, wake[0], wake[1]);
}

// ---- serving HTTP

std::optional<SocketAddress> socketAddress(const std::string& ip, std::uint16_t port) {
  std::array<unsigned char, 16> raw{};
  SocketAddress out;
  if (parseIpv4(ip, raw)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, raw.data(), 4);
    std::memcpy(out.bytes.data(), &sa, sizeof sa);
    out.size = sizeof sa;
    out.loopback = raw[0] == 127;
    out.any = raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] == 0;
    return out;
  }
  if (parseIpv6(ip, raw)) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, raw.data(), 16);
    std::memcpy(out.bytes.data(), &sa, sizeof sa);
    out.size = sizeof sa;
    out.ipv6 = true;
    bool zeroHead = true;
    for (int i = 0; i < 15; ++i) zeroHead = zeroHead && raw[i] == 0;
    out.loopback = zeroHead && raw[15] == 1;
    out.any = zeroHead && raw[15] == 0;
    return out;
  }
  return std::nullopt;
}

bool randomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {

// The signal handler writes a byte into a pipe; a thread reads it and calls
// the function outside the handler, where it may take locks.
struct StopWatch {
  std::mutex mu;
  std::function<void()> fn;
  int pipe[2] = {-1, -1};
};

StopWatch& stopWatch() {
  static auto* w = new StopWatch();  // lives as long as the process
  return *w;
}

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(stopWatch().pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool onStopRequest(std::function<void()> fn) {
  StopWatch& w = stopWatch();
  std::lock_guard lock(w.mu);
  w.fn = std::move(fn);
  if (w.pipe[0] >= 0) return true;
  if (::pipe2(w.pipe, O_CLOEXEC) != 0) return false;
  (void)::fcntl(w.pipe[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([&w] {
      char buf[16];
      for (;;) {
        const ssize_t n = ::read(w.pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::function<void()> call;
        {
          std::lock_guard inner(w.mu);
          call = w.fn;
        }
        if (call) call();
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

std::size_t raiseOpenFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20
                                      : static_cast<std::size_t>(rl.rlim_cur);
}

bool peerClosed(SocketHandle sock) {
  char byte;
  const ssize_t n = ::recv(static_cast<int>(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shutdownSocket(SocketHandle sock) {
  (void)::shutdown(static_cast<int>(sock), SHUT_RDWR);
}

}  // namespace lorwick::support::platform
