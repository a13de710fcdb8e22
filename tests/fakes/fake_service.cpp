/*
 * Runs a scripted HTTP/1.1 server on real sockets, with one acceptor thread and one thread per
 * connection. acceptLoop() hands an accepted socket to serve(), which parses a request, records
 * it, asks choose() for a Reply, writes it and acts out its ending. Routes, queued replies,
 * recorded requests and the worker map are shared under mu_, and changes a test may wait for are
 * announced on cv_. Shutdown sets stopping_ first and then writes one byte to a pipe, which wakes
 * the threads blocked in poll().
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>

#include "fake_tls.h"

namespace lorwick::fakes {

namespace {

// A request's line and headers may be this long (libcurl sends up to 1 MiB).
constexpr std::size_t kMaxHeaderBytes = 2 * 1024 * 1024;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The first match wins when a name occurs twice, and the value is returned as a copy, so it
// outlives the list.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    // An unlisted status still gets a phrase, so a test may script any code without extending this
    // table.
    default:
      return "Status";
  }
}

// The CRC-32 that the gzip trailer requires, in its reflected form: the low bit is processed
// first, hence the right shifts. The table is built once, on first use. Empty data gives 0,
// because the initial and final inversions cancel out.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Least significant byte first, whatever the host's byte order: 0x01020304 is appended as 04 03 02
// 01.
void putLe32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket itself, so a client that has
// left could otherwise kill the process. The setting is process-wide.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string gzipStored(std::string_view data) {
  // The explicit length is needed because the header contains zero bytes, which would end a C
  // string early.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535 and 4465, and
  // only the second carries the final flag. The loop body runs before the test so that empty data
  // still yields the one final block deflate needs.
  do {
    std::size_t len = std::min<std::size_t>(65535, data.size() - pos);
    bool last = pos + len == data.size();
    out.push_back(last ? '\x01' : '\x00');
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    // A stored block repeats its length as a one's complement, and decoders reject the block if
    // the two disagree.
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    out.append(data.substr(pos, len));
    pos += len;
  } while (pos < data.size());
  putLe32(out, crc32(data));
  putLe32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::string RecordedRequest::path() const {
  // Without a '?' find() gives npos, and substr() then returns the whole target.
  return target.substr(0, target.find('?'));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::text(int status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::neverAnswer() {
  Reply r;
  r.sendHeaders = false;
  r.ending = Ending::kHang;
  return r;
}

// The short count does not alter Content-Length: an 11-byte body with 5 sent announces 11 and
// delivers 5, which is how the client can tell that it was cut. A count beyond the body is capped
// in serve().
Reply Reply::truncated(std::string body, std::size_t sent) {
  Reply r;
  r.body = std::move(body);
  r.ending = Ending::kClose;
  r.bodyBytes = sent;
  return r;
}

Reply Reply::resetConnection() {
  Reply r;
  r.sendHeaders = false;
  r.ending = Ending::kReset;
  return r;
}

Reply Reply::stallBody(std::string body, std::size_t sent) {
  Reply r;
  r.body = std::move(body);
  r.ending = Ending::kHang;
  r.bodyBytes = sent;
  return r;
}

Reply Reply::rawBytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  r.ending = Ending::kClose;
  return r;
}

// One accepted connection, plain or TLS.
class FakeService::Conn {
 public:
  // Takes over the TLS stream but not the descriptor, which serve() closes itself.
  Conn(int fd, std::unique_ptr<TlsStream> tls) : fd_(fd), tls_(std::move(tls)) {}

  int fd() const { return fd_; }
  // True when TLS has already decrypted bytes that poll() on the socket cannot report.
  bool pending() const { return tls_ && tls_->pending(); }

  ssize_t read(char* buf, std::size_t len) {
    if (tls_) return tls_->read(buf, len);
    ssize_t n = ::recv(fd_, buf, len, 0);
    // Errors and an orderly close both become 0, so callers need a single test for "the peer is
    // gone".
    return n > 0 ? n : 0;
  }

  bool writeAll(std::string_view data) {
    if (tls_) return tls_->writeAll(data);
    while (!data.empty()) {
      // send() may take only part of the data, so the loop drops what was accepted and goes on.
      // The send timeout set in serve() turns a client that stops reading into a failure here.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Drops TLS first so that a reset is not preceded by a close_notify.
  void dropTls() { tls_.reset(); }

 private:
  int fd_;
  std::unique_ptr<TlsStream> tls_;
};

FakeService::FakeService() : FakeService(Options{}) {}

// A failing step stores its message and returns with listenFd_ still -1, which is what ok() tests.
// The acceptor thread starts last, once the fields it reads are set.
FakeService::FakeService(Options opts) : opts_(std::move(opts)) {
  ignoreSigpipe();
  if (opts_.tls) {
    auto server = std::make_shared<TlsServer>();
    if (!server->ok()) {
      error_ = "tls: " + server->error();
      return;
    }
    // Stored as shared_ptr<void>, which still remembers how to destroy a TlsServer.
    tls_ = server;
  }
  if (::pipe(stopPipe_) != 0) {
    error_ = "pipe failed";
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = "socket failed";
    return;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it chose.
  addr.sin_port = 0;
  if (::inet_pton(AF_INET, opts_.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    error_ = "cannot listen on " + opts_.address + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeService::~FakeService() {
  // The flag must be set before the pipe is written, since a woken thread checks it to learn why
  // it woke.
  stopping_ = true;
  if (stopPipe_[1] >= 0) {
    char b = 'x';
    // Nobody reads this byte, so the pipe stays readable and one write wakes the acceptor and all
    // workers, including those that poll later.
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
  }
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  // The acceptor goes first: once it has ended, no further worker can be added to the map.
  if (acceptor_.joinable()) acceptor_.join();
  std::map<int, std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because a worker takes mu_ to report
    // itself finished and would deadlock with a join made under it.
    workers.swap(workers_);
  }
  for (auto& [serial, t] : workers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeService::url() const {
  return std::string(opts_.tls ? "https://" : "http://") + opts_.address + ":" +
         std::to_string(port_);
}

std::string FakeService::caFile() const {
  return testCertificate().certFile;
}

// The handler keeps its own copy of the reply and returns a fresh copy per request, so the route
// can answer repeatedly.
void FakeService::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     Handler([reply](const RecordedRequest&) { return reply; }));
}

// Registering the same method and path again replaces the earlier route. The comparison is
// literal: "" and "GET" for one path remain two routes, and choose() prefers the later one.
void FakeService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&](const Route& r) { return r.method == method && r.path == path; });
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void FakeService::enqueue(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeService::fallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

// Returns a copy, so the caller can inspect it while other requests are being recorded.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeService::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so requests recorded earlier count, and the result is
  // its value when the wait ends.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int FakeService::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool FakeService::waitForAbandoned(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return abandoned_ >= n; });
}

bool FakeService::waitForConnections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return connections_.load() >= n; });
}

// Blocks without a timeout on both the socket and the stop pipe. If both are ready, stopping wins
// and the result is false.
bool FakeService::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (stopping_) return false;
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || stopping_) return false;
    // A hang-up or socket error counts as readable too; the read that follows then reports it.
    return fds[0].revents != 0;
  }
}

void FakeService::pause(std::chrono::milliseconds d) const {
  // poll() treats a negative timeout as endless, so such a delay must return here.
  if (d.count() <= 0) return;
  pollfd p{stopPipe_[0], POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(d.count()));
}

void FakeService::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    // Tested before rc so that the wake-up from the stop pipe ends the loop.
    if (stopping_) return;
    if (rc <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The counter rises before mu_ is taken, but the notification happens under the lock, so
    // waitForConnections() cannot miss it between its test and its sleep.
    int serial = ++connections_;
    std::lock_guard lock(mu_);
    cv_.notify_all();
    // Threads of closed connections are joined here, so that a long run
    // (a benchmark) does not pile them up.
    for (int done : finished_) {
      auto it = workers_.find(done);
      if (it != workers_.end()) {
        // Joining under mu_ cannot deadlock: a serial gets into finished_ as the worker's last use
        // of the lock.
        it->second.join();
        workers_.erase(it);
      }
    }
    finished_.clear();
    // The thread is started with mu_ held, so its serial is in workers_ before it can appear in
    // finished_.
    workers_.emplace(serial, std::thread([this, fd, serial] {
                       serve(fd, serial);
                       std::lock_guard done(mu_);
                       finished_.push_back(serial);
                     }));
  }
}

// The handler is copied under the lock but called after its release, so it may itself call on(),
// enqueue() or requests(), and a slow one does not hold up other connections.
Reply FakeService::choose(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    std::string path = req.path();
    // Searched from the newest route to the oldest, so a later registration overrides an earlier
    // one that also matches.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      bool methodOk = it->method.empty() || it->method == req.method;
      bool pathOk =
          it->path.find('?') != std::string::npos ? it->path == req.target : it->path == path;
      if (methodOk && pathOk) {
        handler = it->handler;
        break;
      }
    }
    if (!handler && !queue_.empty()) {
      Reply r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    if (!handler) handler = fallback_;
  }
  if (handler) return handler(req);
  return Reply::text(404, "text/plain", "no route");
}

// Owns fd and closes it on every way out. One pass of the main loop handles one request, and the
// loop goes on while the connection is kept open.
void FakeService::serve(int fd, int serial) {
  // No socket operation may block for long: the destructor waits for this
  // thread.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (opts_.acceptOnly) {
    // Hold the connection and answer nothing until the client or the service
    // leaves; whatever the client sends is swallowed.
    char sink[4096];
    while (waitReadable(fd) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
    return;
  }
  std::unique_ptr<TlsStream> tls;
  if (tls_) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The handshake blocks on the socket, outside waitReadable(), so the receive timeout set above
    // is what bounds it.
    tls = static_cast<TlsServer*>(tls_.get())->accept(fd);
    if (!tls) {
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, std::move(tls));
  // Bytes received beyond the current request stay here, so a pipelined request is picked up by
  // the next pass.
  std::string buf;
  char chunk[16384];

  // Reads until `buf` holds at least `want` bytes; false when the peer left.
  auto fill = [&](std::size_t want) {
    while (buf.size() < want) {
      // Pending TLS bytes must be checked first: they have left the socket, and polling would wait
      // for data that is already here.
      if (!conn.pending() && !waitReadable(fd)) return false;
      ssize_t n = conn.read(chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  // Returns the marker's position, or npos when the peer left or the size limit was passed. Asking
  // for one byte more than is held forces at least one read per pass.
  auto fillUntil = [&](std::string_view marker, std::size_t from) -> std::size_t {
    for (;;) {
      auto pos = buf.find(marker, from);
      if (pos != std::string::npos) return pos;
      if (buf.size() > kMaxHeaderBytes) return std::string::npos;
      if (!fill(buf.size() + 1)) return std::string::npos;
    }
  };

  bool open = true;
  while (open && !stopping_) {
    std::size_t end = fillUntil("\r\n\r\n", 0);
    if (end == std::string::npos) break;
    RecordedRequest req;
    req.connection = serial;
    std::string_view head(buf.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    // A line with fewer than two spaces is no request line; the connection is dropped without a
    // reply or a record.
    if (sp1 == std::string_view::npos || sp2 == sp1) break;
    req.method = std::string(requestLine.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives two characters from index 4:
    // "/a". Using the last space keeps a target that contains spaces whole.
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(requestLine.substr(sp2 + 1));
    // A request without headers has no line break inside head, and the header loop is then
    // skipped.
    std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
      }
      pos = next + 2;
    }
    // Must come after the parsing, because head and the views cut from it point into buf.
    buf.erase(0, end + 4);

    if (auto expect = req.header("Expect"); expect && equalFold(*expect, "100-continue")) {
      // Sent before the body is read, as a client that asked for it may hold the body back until
      // it arrives.
      conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto te = req.header("Transfer-Encoding");
    if (te && equalFold(*te, "chunked")) {
      for (;;) {
        std::size_t crlf = fillUntil("\r\n", 0);
        if (crlf == std::string::npos) {
          open = false;
          break;
        }
        // strtoul() stops at the first non-hex character, so a chunk extension after ';' is
        // ignored. For "5\r\nhello\r\n" the size is 5, and 7 bytes are awaited and removed because
        // of the closing line break.
        std::size_t size = std::strtoul(buf.substr(0, crlf).c_str(), nullptr, 16);
        buf.erase(0, crlf + 2);
        if (!fill(size + 2)) {
          open = false;
          break;
        }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = req.header("Content-Length")) {
      std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
      if (!fill(size)) open = false;
      req.body = buf.substr(0, std::min(size, buf.size()));
      buf.erase(0, req.body.size());
    }
    // A request whose body was cut short ends the connection here and is not recorded.
    if (!open) break;

    {
      // Recorded before the reply is chosen or delayed, so waitForRequests() can return while the
      // client is still waiting, and a handler finds its own request in the list.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }
    Reply reply = choose(req);
    pause(reply.delay);
    if (stopping_) break;

    // With gzip, bodyBytes and the added Content-Length count compressed bytes.
    std::string wire = reply.gzip ? gzipStored(reply.body) : reply.body;
    // A HEAD reply keeps the Content-Length its body would have; the bodyless statuses below do
    // not get one added.
    bool headOnly = req.method == "HEAD" || reply.status == 204 || reply.status == 304 ||
                    (reply.status >= 100 && reply.status < 200);
    if (reply.raw) {
      conn.writeAll(*reply.raw);
    } else if (reply.sendHeaders) {
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
      if (reply.gzip && !findHeader(reply.headers, "Content-Encoding"))
        out += "Content-Encoding: gzip\r\n";
      bool bodyless =
          reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
      if (reply.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!findHeader(reply.headers, "Content-Length") && !bodyless) {
        out += "Content-Length: " + std::to_string(wire.size()) + "\r\n";
      }
      out += "\r\n";
      if (!headOnly) {
        std::string_view part = wire;
        if (reply.ending != Reply::Ending::kComplete)
          part = part.substr(0, std::min(reply.bodyBytes, part.size()));
        if (reply.chunked) {
          char size[32];
          // "hello world" goes out as one chunk of size b. An empty part writes no chunk, since
          // size zero would mark the end, and endings other than kComplete leave the end marker
          // out so that the client sees an unfinished body.
          std::snprintf(size, sizeof size, "%zx\r\n", part.size());
          if (!part.empty()) out += std::string(size) + std::string(part) + "\r\n";
          if (reply.ending == Reply::Ending::kComplete) out += "0\r\n\r\n";
        } else {
          out += part;
        }
      }
      // A failed write skips the ending, so such an exchange is not counted as abandoned.
      if (!conn.writeAll(out)) break;
    }

    switch (reply.ending) {
      case Reply::Ending::kComplete:
        // Raw bytes need not form a complete HTTP message, so the connection is not reused after
        // them.
        if (reply.raw) open = false;
        if (auto c = req.header("Connection"); c && equalFold(*c, "close")) open = false;
        break;
      case Reply::Ending::kClose:
        open = false;
        break;
      case Reply::Ending::kReset: {
        conn.dropTls();
        // Lingering for zero seconds makes close() send a reset instead of the normal end of
        // stream.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        open = false;
        break;
      }
      case Reply::Ending::kHang: {
        // Silence until the client gives up or the service stops.
        bool left = false;
        while (waitReadable(fd)) {
          ssize_t n = conn.read(chunk, sizeof chunk);
          if (n <= 0) {
            left = true;
            break;
          }
        }
        // If the wait ended because the service is stopping, left is still false and the count
        // stays unchanged.
        if (left) {
          std::lock_guard lock(mu_);
          ++abandoned_;
          cv_.notify_all();
        }
        open = false;
        break;
      }
    }
  }
  // The TLS stream has to go before the descriptor: its destructor still writes to the socket, and
  // a closed number may already belong to another connection.
  conn.dropTls();
  ::close(fd);
}

}  // namespace lorwick::fakes
