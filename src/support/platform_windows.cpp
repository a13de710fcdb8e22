// The platform layer on Windows (x86-64, built with mingw-w64): the process,
// its environment and output, error texts, local time, random bytes and the
// stop request. The input pump, the poller and sockets are in
// platform_windows_io.cpp.
#include "support/platform_windows.h"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace lorwick::support::platform {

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

namespace {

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

}  // namespace

std::string systemErrorText(DWORD code) {
  if (auto t = lookup(std::begin(kSystemTexts), std::end(kSystemTexts), static_cast<long>(code))) {
    return *t;
  }
  return fmt::format("windows error {}", code);
}

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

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

}  // namespace lorwick::support::platform
