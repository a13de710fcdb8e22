// The platform layer on Windows (x86-64, built with mingw-w64).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: inet_pton, CancelIoEx
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// select() in the poller watches at most this many sockets at once (the
// engine keeps at most 100 connections).
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/platform.h"

namespace lorwick::support::platform {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

struct CodeText {
  long code;
  const char* text;
};

// Windows and Winsock codes, with the texts Linux gives for the same fault.
constexpr CodeText kSystemTexts[] = {
    {ERROR_FILE_NOT_FOUND, "no such file or directory"},
    {ERROR_PATH_NOT_FOUND, "no such file or directory"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_INVALID_HANDLE, "bad file descriptor"},
    {ERROR_NOT_ENOUGH_MEMORY, "cannot allocate memory"},
    {ERROR_OUTOFMEMORY, "cannot allocate memory"},
    {ERROR_INVALID_PARAMETER, "invalid argument"},
    {ERROR_BROKEN_PIPE, "broken pipe"},
    {ERROR_NO_DATA, "broken pipe"},  // "the pipe is being closed"
    {ERROR_PIPE_NOT_CONNECTED, "broken pipe"},
    {ERROR_DISK_FULL, "no space left on device"},
    {ERROR_HANDLE_DISK_FULL, "no space left on device"},
    {ERROR_OPERATION_ABORTED, "operation canceled"},
    {ERROR_TIMEOUT, "connection timed out"},
    {ERROR_SEM_TIMEOUT, "connection timed out"},
    {ERROR_CONNECTION_REFUSED, "connection refused"},
    {ERROR_NETNAME_DELETED, "connection reset by peer"},
    {ERROR_NETWORK_UNREACHABLE, "network is unreachable"},
    {ERROR_HOST_UNREACHABLE, "no route to host"},
    {WSAEINTR, "interrupted system call"},
    {WSAEBADF, "bad file descriptor"},
    {WSAEACCES, "permission denied"},
    {WSAEFAULT, "bad address"},
    {WSAEINVAL, "invalid argument"},
    {WSAEMFILE, "too many open files"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, "operation now in progress"},
    {WSAEALREADY, "operation already in progress"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {WSAEMSGSIZE, "message too long"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAENETDOWN, "network is down"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAENETRESET, "network dropped connection on reset"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAEISCONN, "transport endpoint is already connected"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAECONNREFUSED, "connection refused"},
    {WSAEHOSTDOWN, "host is down"},
    {WSAEHOSTUNREACH, "no route to host"},
};

// The C library's errno values with Linux's texts; the Windows C library's
// own texts differ ("Unknown error" for the socket ones).
constexpr CodeText kErrnoTexts[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {EBADF, "bad file descriptor"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EEXIST, "file exists"},
    {EINVAL, "invalid argument"},
    {EMFILE, "too many open files"},
    {ENOSPC, "no space left on device"},
    {EPIPE, "broken pipe"},
    {ERANGE, "numerical result out of range"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {ETIMEDOUT, "connection timed out"},
    {ECANCELED, "operation canceled"},
};

std::optional<std::string> lookup(const CodeText* begin, const CodeText* end, long code) {
  for (const CodeText* e = begin; e != end; ++e) {
    if (e->code == code) return std::string(e->text);
  }
  return std::nullopt;
}

std::string systemErrorText(DWORD code) {
  if (auto t = lookup(std::begin(kSystemTexts), std::end(kSystemTexts), static_cast<long>(code))) {
    return *t;
  }
  return fmt::format("windows error {}", code);
}

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A process may be started without a standard handle: it is then null, and
// the C library's descriptor for it gives -2; a descriptor that is not open
// gives INVALID_HANDLE_VALUE.
bool usable(HANDLE h) {
  return h != INVALID_HANDLE_VALUE && h != nullptr && h != reinterpret_cast<HANDLE>(-2);
}

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

void expectBurstOfFrees() {}

void releaseFreeMemory() {
  (void)_heapmin();
}

void prepareProcess() {
  // Text mode would turn every "\n" written into "\r\n" and end the input at
  // a 0x1A byte. A process started without a standard handle has none to
  // set: its input reads as empty, its output fails to write, and its log is
  // lost.
  for (int fd = 0; fd <= 2; ++fd) {
    if (usable(handleOf(fd))) _setmode(fd, _O_BINARY);
  }
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  // `argv` holds the words in the ANSI code page; the system keeps them as
  // UTF-16.
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> words;
  if (wide == nullptr) {
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return words;
  }
  for (int i = 0; i < n; ++i) words.push_back(narrow(wide[i]));
  LocalFree(wide);
  return words;
}

std::optional<std::string> envValue(const char* name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return narrow(v);
}

Status writeAll(int fd, std::string_view data) {
  if (data.empty()) return {};  // as on POSIX: nothing to write, nothing to fail
  HANDLE h = handleOf(fd);
  if (!usable(h)) return fail(errnoText(EBADF));
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; bytes in its code page would show as mojibake.
    const std::wstring w = widen(data);
    std::size_t off = 0;
    while (off < w.size()) {
      DWORD done = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(w.size() - off, 16384));
      if (!WriteConsoleW(h, w.data() + off, chunk, &done, nullptr)) {
        return fail(systemErrorText(GetLastError()));
      }
      if (done == 0) return fail("wrote nothing");
      off += done;
    }
    return {};
  }
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(h, data.data(), chunk, &done, nullptr)) {
      return fail(systemErrorText(GetLastError()));
    }
    if (done == 0) return fail("wrote nothing");
    data.remove_prefix(done);
  }
  return {};
}

namespace {

// Windows has no non-blocking anonymous pipe, so output that may wait (a pipe
// or a console) is written from a thread of the caller's; a disk file is
// written where it is asked for.
class HandleOutput final : public Output {
 public:
  HandleOutput(int fd, Kind kind) : fd_(fd), kind_(kind) {}
  Kind kind() const override { return kind_; }
  SocketHandle handle() const override { return 0; }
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
  HANDLE h = handleOf(fd);
  const Output::Kind kind = usable(h) && GetFileType(h) != FILE_TYPE_DISK
                                ? Output::Kind::kBlocking
                                : Output::Kind::kNeverWaits;
  return std::make_unique<HandleOutput>(fd, kind);
}

std::string errnoText(int err) {
  if (auto t = lookup(std::begin(kErrnoTexts), std::end(kErrnoTexts), err)) return *t;
  return fmt::format("error {}", err);
}

std::string socketErrorText(long err) {
  return systemErrorText(static_cast<DWORD>(err));
}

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

std::optional<LocalTime> localTime(std::time_t t) {
  // The system's time zone, as Windows programs take it. The C library's
  // localtime() would read the TZ variable in a format of its own instead,
  // and misread the forms other systems use.
  constexpr std::int64_t kEpochTo1601 = 11'644'473'600;  // seconds
  constexpr std::int64_t kTicksPerSecond = 10'000'000;   // 100 ns ticks
  if (t < -kEpochTo1601) return std::nullopt;
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<ULONGLONG>(t + kEpochTo1601) * kTicksPerSecond;
  const FILETIME utcFile{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc;
  SYSTEMTIME local;
  FILETIME localFile;
  if (!FileTimeToSystemTime(&utcFile, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile)) {
    return std::nullopt;
  }
  ULARGE_INTEGER localTicks;
  localTicks.LowPart = localFile.dwLowDateTime;
  localTicks.HighPart = localFile.dwHighDateTime;
  LocalTime lt;
  lt.offsetSeconds = static_cast<long>(
      (static_cast<std::int64_t>(localTicks.QuadPart) - static_cast<std::int64_t>(ticks.QuadPart)) /
      kTicksPerSecond);
  lt.tm.tm_year = local.wYear - 1900;
  lt.tm.tm_mon = local.wMonth - 1;
  lt.tm.tm_mday = local.wDay;
  lt.tm.tm_hour = local.wHour;
  lt.tm.tm_min = local.wMinute;
  lt.tm.tm_sec = local.wSecond;
  lt.tm.tm_wday = local.wDayOfWeek;
  lt.tm.tm_isdst = -1;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int y = local.wYear;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  lt.tm.tm_yday = kDaysBefore[lt.tm.tm_mon] + local.wDay - 1 + (leap && local.wMonth > 2 ? 1 : 0);
  return lt;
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
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

namespace {

std::mutex& stopMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void()>& stopFunction() {
  static auto* fn = new std::function<void()>();
  return *fn;
}

// Windows runs console control handlers on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD) {
  std::function<void()> call;
  {
    std::lock_guard lock(stopMutex());
    call = stopFunction();
  }
  if (call) call();
  return TRUE;
}

}  // namespace

bool onStopRequest(std::function<void()> fn) {
  std::lock_guard lock(stopMutex());
  const bool first = !stopFunction();
  stopFunction() = std::move(fn);
  return !first || SetConsoleCtrlHandler(onConsoleControl, TRUE) != 0;
}

std::size_t raiseOpenFileLimit() {
  return static_cast<std::size_t>(1) << 20;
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

}  // namespace lorwick::support::platform
