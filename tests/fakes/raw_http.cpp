/*
 * Sends raw bytes to a loopback TCP port and takes HTTP/1.1 responses out of what comes back.
 * Received bytes pile up in in_, which readMore() fills; response() runs parse() on that buffer
 * before each read and erases just the bytes of the response it returns, so the start of a
 * following one stays for the next call. ended_ is set at the end of the connection or on a failed
 * read, and lets parse() accept a body of no stated length. rawRequest() only builds text, and
 * rawExchange() joins connecting, sending and reading.
 */
#include "fakes/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lorwick::fakes {

namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 0x7F
    // can be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// What a complete response in `in` is made of, or nullopt while it is not
// complete; `used` is then its length in bytes.
std::optional<RawResponse> parse(const std::string& in, bool ended, std::size_t& used) {
  // Each attempt starts over from the first byte of `in`, so no parsing state has to be kept
  // between reads.
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  RawResponse r;
  std::size_t lineEnd = in.find("\r\n");
  const std::string statusLine = in.substr(0, lineEnd);
  const std::size_t sp = statusLine.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // For "HTTP/1.1 404 Not Found" sp is 8, and atoi reads 404 from offset 9 and stops at the space.
  r.status = std::atoi(statusLine.c_str() + sp + 1);
  std::size_t pos = lineEnd + 2;
  // The last header line ends at headEnd itself, so the find below always succeeds and the loop
  // leaves pos at headEnd + 2.
  while (pos < headEnd) {
    lineEnd = in.find("\r\n", pos);
    const std::string line = in.substr(pos, lineEnd - pos);
    pos = lineEnd + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
  std::size_t body = headEnd + 4;
  // These statuses have no body whatever their headers say. Looking at Content-Length first would
  // make a 304 that carries one wait for bytes that never come.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
    used = body;
    return r;
  }
  if (auto te = r.header("Transfer-Encoding"); te && sameName(*te, "chunked")) {
    std::size_t p = body;
    for (;;) {
      const std::size_t e = in.find("\r\n", p);
      if (e == std::string::npos) return std::nullopt;
      const std::size_t n = std::strtoul(in.c_str() + p, nullptr, 16);
      // The chunk's data starts at e + 2 and is followed by its own CRLF. With "5\r\nhello\r\n" at
      // p = 100, e is 101 and `in` must hold 110 bytes.
      if (in.size() < e + 2 + n + 2) return std::nullopt;
      if (n == 0) {
        // No trailers are expected: the last chunk ends with one empty line.
        used = e + 4;
        return r;
      }
      r.body.append(in, e + 2, n);
      p = e + 2 + n + 2;
    }
  }
  if (auto cl = r.header("Content-Length")) {
    const std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    if (in.size() < body + n) return std::nullopt;
    r.body = in.substr(body, n);
    used = body + n;
    return r;
  }
  // With neither header the body runs to the end of the connection, so it is whole only once that
  // has come.
  if (!ended) return std::nullopt;
  r.body = in.substr(body);
  used = in.size();
  return r;
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

RawHttp::RawHttp(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    // connected(), send() and readMore() all take a negative fd_ to mean that there is no
    // connection.
    fd_ = -1;
    return;
  }
  // Without Nagle's algorithm, small pieces sent one by one leave at once instead of waiting for
  // earlier ones to be acknowledged.
  const int one = 1;
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawHttp::~RawHttp() {
  close();
}

void RawHttp::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless, such as the destructor's after an explicit close(): the number
  // may by then belong to another descriptor.
  fd_ = -1;
}

bool RawHttp::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // by default end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

bool RawHttp::readMore(std::chrono::milliseconds timeout) {
  if (fd_ < 0 || ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout leaves ended_ alone, so a later call can still read.
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawResponse> RawHttp::response(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    std::size_t used = 0;
    // Parsing comes before the time check, so a response already in the buffer is returned even
    // with a zero timeout, and bytes followed by the close get one last try with ended_ set.
    if (auto r = parse(in_, ended_, used)) {
      in_.erase(0, used);
      return r;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || ended_) return std::nullopt;
    readMore(left);
  }
}

bool RawHttp::closedWithin(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    readMore(left);
  }
  return true;
}

const std::string& RawHttp::received(std::size_t have, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // Passing the size already seen waits for at least one new byte; 0 waits for the first.
  while (in_.size() <= have && !ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    readMore(left);
  }
  return in_;
}

std::string rawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool host = false, length = false;
  for (const auto& [k, v] : headers) {
    host = host || sameName(k, "Host");
    // Transfer-Encoding counts as a length too, so a chunked body does not also get a
    // Content-Length.
    length = length || sameName(k, "Content-Length") || sameName(k, "Transfer-Encoding");
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!host) out.append("Host: 127.0.0.1\r\n");
  if (!length && !body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

std::optional<RawResponse> rawExchange(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds timeout) {
  RawHttp c(port);
  if (!c.connected() || !c.send(request)) return std::nullopt;
  return c.response(timeout);
}

}  // namespace lorwick::fakes
