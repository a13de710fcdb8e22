// The platform layer on Windows, its input and sockets: the pump thread that
// reads standard input, the poller the event loop waits in, and sockets.
#include "support/platform_windows.h"

#include <fcntl.h>
#include <io.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace lorwick::support::platform {

std::optional<SocketHandle> openSocket(int family, int type, int protocol, long& err) {
  const SOCKET s = ::socket(family, type, protocol);
  if (s == INVALID_SOCKET) {
    err = WSAGetLastError();
    return std::nullopt;
  }
  return static_cast<SocketHandle>(s);
}

void closeSocket(SocketHandle sock) {
  ::closesocket(static_cast<SOCKET>(sock));
}

bool socketHasPeer(SocketHandle sock) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(sock), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

bool parseIpv4(const std::string& text, std::array<unsigned char, 16>& bytes) {
  startWinsock();
  return inet_pton(AF_INET, text.c_str(), bytes.data()) == 1;
}

bool parseIpv6(const std::string& text, std::array<unsigned char, 16>& bytes) {
  startWinsock();
  return inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1;
}

bool peerClosed(SocketHandle sock) {
  u_long waiting = 0;
  if (::ioctlsocket(static_cast<SOCKET>(sock), FIONREAD, &waiting) != 0) return true;
  if (waiting > 0) return false;
  char byte;
  const int n = ::recv(static_cast<SOCKET>(sock), &byte, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

void shutdownSocket(SocketHandle sock) {
  (void)::shutdown(static_cast<SOCKET>(sock), SD_BOTH);
}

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

namespace {

// What the pump thread and the reader share. The pump holds one chunk at a
// time, so input is taken from the pipe only as fast as it is used.
struct PumpState {
  std::mutex mu;
  std::condition_variable cv;
  std::string chunk;   // bytes read and not yet taken
  bool ended = false;  // the end of input was read
  std::optional<std::string> failure;
  bool stopped = false;
};

void pump(std::shared_ptr<PumpState> st, HANDLE h) {
  std::string buf(65536, '\0');
  for (;;) {
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->chunk.empty() || st->stopped; });
      if (st->stopped) break;
    }
    DWORD n = 0;
    const BOOL ok = ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr);
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    std::lock_guard lock(st->mu);
    if (ok && n > 0) {
      st->chunk.assign(buf.data(), n);
    } else if (ok || err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      // Windows reports a closed pipe as a failed read with
      // ERROR_BROKEN_PIPE, wine as a read of 0 bytes: both are the end.
      st->ended = true;
    } else {
      st->failure = systemErrorText(err);
    }
    st->cv.notify_all();
    if (st->ended || st->failure) break;
  }
  CloseHandle(h);
}

class PumpReader final : public InputReader {
 public:
  explicit PumpReader(int fd) : fd_(fd), st_(std::make_shared<PumpState>()) {}
  ~PumpReader() override { stop(); }

  Result<std::size_t> read(char* buf, std::size_t cap) override {
    if (!started_) {
      started_ = true;
      if (auto st = start(); !st) {
        std::lock_guard lock(st_->mu);
        st_->failure = st.error().message();
      }
    }
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock,
                 [&] { return !st_->chunk.empty() || st_->ended || st_->failure || st_->stopped; });
    if (st_->stopped) return fail("input closed");
    if (!st_->chunk.empty()) {
      const std::size_t n = std::min(cap, st_->chunk.size());
      st_->chunk.copy(buf, n);
      st_->chunk.erase(0, n);
      if (st_->chunk.empty()) st_->cv.notify_all();
      return n;
    }
    if (st_->failure) return fail(*st_->failure);
    return std::size_t{0};
  }

  void stop() override {
    {
      std::lock_guard lock(st_->mu);
      st_->stopped = true;
    }
    st_->cv.notify_all();
  }

  Status closeInput() override {
    if (!usable(handleOf(fd_))) return {};
    if (_close(fd_) != 0) return fail(errnoText(errno));
    return {};
  }

 private:
  Status start() {
    if (!usable(handleOf(fd_))) {
      // No standard input at all: an empty one.
      std::lock_guard lock(st_->mu);
      st_->ended = true;
      return {};
    }
    // The pump reads from a handle of its own, so closing the descriptor
    // never leaves it reading a handle that the system hands out again.
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handleOf(fd_), GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      return fail(systemErrorText(GetLastError()));
    }
    try {
      std::thread(pump, st_, own).detach();
    } catch (const std::system_error& e) {
      CloseHandle(own);
      return fail(fmt::format("start input thread: {}", e.what()));
    }
    return {};
  }

  int fd_;
  bool started_ = false;
  std::shared_ptr<PumpState> st_;
};

}  // namespace

namespace {

// select() over the watched sockets, woken by a datagram that a loopback UDP
// socket sends to itself.
//
// At most one wake-up datagram is on its way at a time, and only one thread
// sends at a time: a non-blocking send on a socket that another thread is
// sending on, or whose datagrams wait unread, can be refused (wine refuses
// it), and a refused wake-up would leave the loop asleep with work queued.
class SelectPoller final : public Poller {
 public:
  explicit SelectPoller(SOCKET wake) : wake_(wake) {}
  ~SelectPoller() override { closesocket(wake_); }

  bool set(SocketHandle handle, int events) override {
    // Only sockets can be watched; standard input is read by a pump thread.
    int type = 0;
    int len = sizeof type;
    if (getsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                   &len) != 0) {
      return false;
    }
    watched_[handle] = events;
    return true;
  }

  void remove(SocketHandle handle) override { watched_.erase(handle); }

  void wait(int timeoutMs, std::vector<Event>& out) override {
    out.clear();
    fd_set rd;
    fd_set wr;
    fd_set ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET(wake_, &rd);
    for (const auto& [h, events] : watched_) {
      const auto sock = static_cast<SOCKET>(h);
      if ((events & kRead) != 0) FD_SET(sock, &rd);
      if ((events & kWrite) != 0) FD_SET(sock, &wr);
      FD_SET(sock, &ex);
    }
    timeval tv{};
    timeval* limit = nullptr;
    if (timeoutMs >= 0) {
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = (timeoutMs % 1000) * 1000;
      limit = &tv;
    }
    const int n = select(0, &rd, &wr, &ex, limit);
    if (n <= 0) return;
    if (FD_ISSET(wake_, &rd)) {
      char buf[64];
      while (recv(wake_, buf, sizeof buf, 0) > 0) {
      }
      // Cleared only after the drain: a wake() that found it set meanwhile
      // sent nothing, and its work is seen once this wait() has returned.
      wakePending_.store(false);
    }
    for (const auto& [h, events] : watched_) {
      const auto sock = static_cast<SOCKET>(h);
      int e = 0;
      if (FD_ISSET(sock, &rd)) e |= kRead;
      if (FD_ISSET(sock, &wr)) e |= kWrite;
      if (FD_ISSET(sock, &ex)) e |= kError;
      if (e != 0) out.push_back({h, e});
    }
  }

  bool wake() override {
    if (wakePending_.exchange(true)) return true;
    std::lock_guard lock(sendMu_);
    const char b = 1;
    if (send(wake_, &b, 1, 0) == 1) return true;
    wakePending_.store(false);
    return false;
  }

 private:
  SOCKET wake_;
  std::atomic<bool> wakePending_{false};
  std::mutex sendMu_;
  std::unordered_map<SocketHandle, int> watched_;
};

}  // namespace

Result<std::unique_ptr<Poller>> Poller::create() {
  startWinsock();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET)
    return fail(fmt::format("create poller: {}", socketErrorText(WSAGetLastError())));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const int err = WSAGetLastError();
    closesocket(s);
    return fail(fmt::format("create poller: {}", socketErrorText(err)));
  }
  return std::make_unique<SelectPoller>(s);
}

Result<std::size_t> readSome(int fd, char* buf, std::size_t cap) {
  const int n = _read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(cap, 1u << 30)));
  if (n < 0) return fail(errnoText(errno));
  return static_cast<std::size_t>(n);
}

Result<std::unique_ptr<InputReader>> InputReader::open(int fd) {
  return std::make_unique<PumpReader>(fd);
}

}  // namespace lorwick::support::platform
