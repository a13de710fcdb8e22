// What differs between the systems the program runs on (Linux and Windows
// x86-64): process start-up, the command line and environment as UTF-8,
// writing a descriptor, OS and socket error texts, reading standard input in a
// way another thread can interrupt, and local time. platform_posix.cpp and
// platform_windows.cpp implement it; no other file looks at the system.
//
// Error texts are the ones Linux gives, in lower case ("broken pipe",
// "connection refused"), on every system, so that what a client reads does
// not depend on where the program runs.
//
// Thread safety: every function may be called from any thread. An
// InputReader's read() belongs to one thread; stop() may be called from any.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace lorwick::support::platform {

// Prepares the process before anything is read or written: a closed pipe
// becomes a failed write instead of a signal (POSIX), and the standard streams
// carry bytes unchanged, with no line-end translation and no end-of-file
// byte (Windows).
void prepareProcess();

// Tells the memory allocator that what the process holds is about to be freed
// in one burst (the session is ending with calls in flight). With glibc, its
// fast bins are switched off: otherwise every larger allocation in the burst
// would first sweep all the small blocks freed since the previous one.
void expectBurstOfFrees();

// Gives memory the allocator holds free back to the system, as far as it
// can: after a burst of calls has ended, so that the process shrinks back.
void releaseFreeMemory();

// The command-line words, argv[0] included, as UTF-8. On Windows they are
// read as UTF-16 from the system, not from the ANSI-code-page `argv`.
std::vector<std::string> commandLineWords(int argc, char** argv);

// The environment variable's value as UTF-8; nullopt when it is not set.
std::optional<std::string> envValue(const char* name);

// Writes all of `data` to descriptor `fd`, retrying short writes. When `fd`
// is a Windows console the text is written as UTF-16, so non-ASCII text
// shows as it is. The error's text is the system's reason ("broken pipe").
Status writeAll(int fd, std::string_view data);

// The text of a C library errno value, e.g. "broken pipe".
std::string errnoText(int err);
// The text of a socket error as libcurl reports it (CURLINFO_OS_ERRNO):
// an errno value on Linux, a Winsock or Windows error code on Windows.
std::string socketErrorText(long err);

// A socket handle as libcurl gives it (curl_socket_t: an int on Linux, a
// 64-bit SOCKET on Windows).
using SocketHandle = std::uint64_t;

// Standard output as the event loop writes it. The loop must never wait on a
// client that is slow to read, so how a write is made depends on what the
// descriptor is:
//  - kNonBlocking: writeSome() never waits; when the pipe is full it writes
//    nothing and the loop watches handle() for room (Linux pipes and sockets;
//    a pipe gets a descriptor of its own, so the host's keeps its flags);
//  - kBlocking: a write may wait, so it is made on a thread of its own
//    (Windows pipes and consoles, terminals);
//  - kNeverWaits: a write returns promptly (regular files, devices that are
//    not terminals), so it is made where it is asked for.
// Thread safety: an Output belongs to one thread at a time.
class Output {
 public:
  enum class Kind { kNonBlocking, kBlocking, kNeverWaits };

  // Never fails: a descriptor that cannot be prepared is written as it is,
  // and a write to a descriptor that is not open fails when it is made.
  static std::unique_ptr<Output> open(int fd);
  virtual ~Output() = default;

  virtual Kind kind() const = 0;
  // What the loop watches for room (kNonBlocking only).
  virtual SocketHandle handle() const = 0;
  // Writes what fits now: the number of bytes written (0 when a non-blocking
  // pipe is full), or the system's reason.
  virtual Result<std::size_t> writeSome(std::string_view data) = 0;
};

// A new socket, as socket() makes it; nullopt with the system's error code in
// `err` (an errno value on Linux, a Winsock code on Windows, as
// socketErrorText reads them) when there is none.
std::optional<SocketHandle> openSocket(int family, int type, int protocol, long& err);
void closeSocket(SocketHandle sock);

// Whether the socket's TCP connection is up (it has a peer).
bool socketHasPeer(SocketHandle sock);

// A numeric IPv4 ("127.0.0.1") or IPv6 ("::1") address in network byte
// order: 4 or 16 bytes used. False when the text is not such an address.
bool parseIpv4(const std::string& text, std::array<unsigned char, 16>& bytes);
bool parseIpv6(const std::string& text, std::array<unsigned char, 16>& bytes);

// The broken-down local time of `t` and the zone's offset east of UTC in
// seconds; nullopt when the system cannot convert it.
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
};
std::optional<LocalTime> localTime(std::time_t t);

// ---- serving HTTP

// Fills `out` with `n` bytes from the system's cryptographic random source
// (getrandom on Linux, BCryptGenRandom on Windows); false when it gives none.
bool randomBytes(void* out, std::size_t n);

// Runs `fn` each time the process is asked to stop: SIGTERM or SIGINT on
// Linux, Ctrl-C, Ctrl-Break or the console closing on Windows. `fn` runs on a
// thread of the platform's, never inside a signal handler; it should only
// hand the news to the thread that acts on it. The first call sets it up,
// later ones replace `fn`; false when the system refused.
bool onStopRequest(std::function<void()> fn);

// Raises the soft limit on open descriptors as far as the hard limit allows
// and returns the limit now in effect (Windows has none worth the name: a
// large number). A server of many connections needs more than the usual
// 1024.
std::size_t raiseOpenFileLimit();

// Whether the peer of a connected, non-blocking socket has closed its side: the socket
// reads as ended without taking any byte from it. False while data waits to
// be read or nothing has happened.
bool peerClosed(SocketHandle sock);
// Ends both directions of a connection while its owner keeps the socket: the
// owner's next read sees the end.
void shutdownSocket(SocketHandle sock);

// A socket address (struct sockaddr_in or sockaddr_in6) made from a numeric
// IPv4 or IPv6 address and a port; nullopt when the text is neither.
struct SocketAddress {
  std::array<unsigned char, 128> bytes{};
  std::size_t size = 0;
  bool ipv6 = false;
  bool loopback = false;  // 127.0.0.0/8 or ::1
  bool any = false;       // 0.0.0.0 or ::
};
std::optional<SocketAddress> socketAddress(const std::string& ip, std::uint16_t port);

// Waits until sockets (and, on Linux, other pollable descriptors) are ready,
// or until another thread wakes it: epoll and an eventfd on Linux, select()
// and a loopback socket on Windows.
class Poller {
 public:
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;
  static constexpr int kError = 4;
  struct Event {
    SocketHandle handle;
    int events;
  };

  static Result<std::unique_ptr<Poller>> create();
  virtual ~Poller() = default;

  // Starts or changes the watch of `handle`; false when it cannot be watched.
  virtual bool set(SocketHandle handle, int events) = 0;
  virtual void remove(SocketHandle handle) = 0;
  // Stops watching a descriptor that is about to be closed; where closing it
  // ends the watch by itself, no system call.
  virtual void forget(SocketHandle handle) { remove(handle); }
  // Waits up to `timeoutMs` (-1: no limit) and puts what is ready in `out`
  // (cleared first); a wake-up returns with `out` possibly empty.
  virtual void wait(int timeoutMs, std::vector<Event>& out) = 0;
  // Makes a waiting (or the next) wait() return; any thread, several at
  // once. False only when the system refused the wake-up.
  virtual bool wake() = 0;
};

// Reads what is there from a descriptor the Poller reported readable: the
// number of bytes put in `buf`, 0 at the end of input, kNothingYet when there
// was nothing to read after all, or the system's reason.
inline constexpr std::size_t kNothingYet = ~std::size_t{0};
Result<std::size_t> readSome(int fd, char* buf, std::size_t cap);

// Reads a descriptor (standard input) so that another thread can end a read
// that waits for input. On Linux a read waits in poll() on the descriptor and
// a wake pipe. On Windows no call waits on "pipe readable or woken", and a
// blocked ReadFile cannot be released reliably, so a pump thread does the
// blocking reads and hands the bytes over; once stopped, the reader abandons
// that thread, which ends with the process if its read never returns.
class InputReader {
 public:
  // Fails when the system has no wake pipe or thread to give.
  static Result<std::unique_ptr<InputReader>> open(int fd);
  virtual ~InputReader() = default;

  // Waits for input: the number of bytes put in `buf` (at most `cap`), 0 at
  // the end of input, or an error: "input closed" once stop() was called, or
  // the system's reason.
  virtual Result<std::size_t> read(char* buf, std::size_t cap) = 0;
  // Makes a waiting or later read() return "input closed".
  virtual void stop() = 0;
  // Closes the descriptor. Call after the last read().
  virtual Status closeInput() = 0;
};

}  // namespace lorwick::support::platform
