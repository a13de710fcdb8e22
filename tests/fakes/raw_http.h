// A raw HTTP/1.1 client for tests of the program's HTTP server: it sends
// exactly the bytes a test gives (well-formed or not, all at once or a few at
// a time) to a loopback port and reads what comes back: one response
// (Content-Length, chunked, or up to the close), or just whether the server
// closed the connection. Every wait is bounded by the timeout it is given.
//
// Thread safety: one RawHttp belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorwick::fakes {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (name matched ignoring case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class RawHttp {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether it worked.
  explicit RawHttp(std::uint16_t port);
  ~RawHttp();
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the connection refuses them.
  bool send(std::string_view bytes);
  // Reads one response; nullopt when none came whole within `timeout`.
  std::optional<RawResponse> response(std::chrono::milliseconds timeout);
  // Reads until the server ends the connection: true if it did within
  // `timeout` (what it sent meanwhile is dropped).
  bool closedWithin(std::chrono::milliseconds timeout);
  // Whatever the server has sent so far, waiting at most `timeout` for more
  // than `have` bytes of it.
  const std::string& received(std::size_t have, std::chrono::milliseconds timeout);
  // Closes the client's side now.
  void close();

 private:
  // Reads what arrives within `timeout`; false at the end or on failure.
  bool readMore(std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string in_;
  bool ended_ = false;
};

// One request with the given method, target, headers and body: Host and
// Content-Length (when there is a body) are added unless given.
std::string rawRequest(std::string_view method, std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body = {});

// Sends one request on a connection of its own and reads the response.
std::optional<RawResponse> rawExchange(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds timeout);

}  // namespace lorwick::fakes
