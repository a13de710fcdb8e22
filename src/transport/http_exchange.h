// One HTTP request and its answer, as the HTTP server hands it to the
// endpoint: the request complete (headers and body), and the ways to answer
// it: one whole reply, or a stream of pieces (server-sent events). The
// endpoint sees only this interface, so tests and the fuzz target drive it
// with exchanges of their own, without sockets.
//
// Thread safety: an Exchange belongs to the loop thread of its server; every
// member is called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lorwick::transport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;    // the target without its query
  HeaderList headers;  // as received, in order
  std::string body;
  bool loopbackPeer = false;  // the connection comes from a loopback address

  // The first header of that name (compared without regard to case), or
  // null.
  const std::string* header(std::string_view name) const;
  // How many headers of that name there are.
  std::size_t count(std::string_view name) const;
};

struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  // Answers with one whole reply. An exchange is answered once, by reply()
  // or by startStream(); later answers are ignored.
  virtual void reply(Reply reply) = 0;
  // Answers with the status and headers of `head` (its body is ignored) and
  // a body written piece by piece with write(), until end().
  virtual void startStream(Reply head) = 0;
  virtual void write(std::string piece) = 0;
  virtual void end() = 0;
  // `fn` runs once when the client goes away before the answer is complete
  // (at once if it already has). A client that is served in full never
  // calls it.
  virtual void onClosed(std::function<void()> fn) = 0;
  // A field of this request's access record (key=value), after the
  // server's own.
  virtual void note(std::string_view key, std::string value) = 0;
};

using HttpHandler = std::function<void(const std::shared_ptr<Exchange>&)>;

// Compares header names (ASCII, without regard to case).
bool sameHeaderName(std::string_view a, std::string_view b);

}  // namespace lorwick::transport
