// The hostile-service fault matrix, end to end: the built lorwick-mcp, with a
// three-second exchange timeout, serves get_note against a loopback service
// that misbehaves in one way per case on note 1 and answers note 2 properly.
// Each case checks that the call on note 1 answers (well within the wait
// below, which only bounds a hung program) with its exact text, and that the
// next call, on note 2 in the same process, succeeds.
//
// The 1 MiB header line belongs to this matrix too; its case lives with the
// change that gives it its own text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_service.h"
#include "fakes/loopback.h"
#include "fakes/process.h"
#include "support/json.h"

namespace lorwick::e2e {
namespace {

namespace json = support::json;
using fakes::FakeService;
using fakes::Reply;
using std::chrono::milliseconds;

// Bounds every wait on the program: far above the three-second timeout, so only
// a program that does not answer at all runs into it.
constexpr milliseconds kWait(30'000);

const std::string kGoodNote =
    R"({"note":{"id":2,"title":"Fine","status":"draft","trust_level":"ai","rev":3,)"
    R"("lang":"en","markdown":"all well"}})";
const std::string kGoodPage =
    "# Fine\n\n- id 2 \xC2\xB7 rev 3 \xC2\xB7 draft \xC2\xB7 trust: ai \xC2\xB7 language: en\n"
    "- draft: only the owner can read this (write back with rev 3)\n\nall well";

// `size` zero bytes, gzip-compressed at the best level: about a thousandth of
// the size.
std::string gzipBomb(std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t done = 0; done < size; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A loopback server that answers note 2 properly and, for every other
// request, sends the headers of a 100-byte JSON body and then one byte of it
// per second until the client leaves (or the server stops).
class TrickleServer {
 public:
  TrickleServer() {
    fd_ = fakes::listenOnLoopback(8, port_);
    if (fd_ < 0 || ::pipe(stop_) != 0) {
      port_ = 0;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits up to `ms` for `fd` to be readable; false when stopped first.
  bool wait(int fd, int ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, ms) < 0) return false;
    return (p[1].revents & POLLIN) == 0;
  }

  void serve() {
    // One connection at a time, requests in sequence on each, as the program
    // sends them here; every wait ends when the server stops.
    while (wait(fd_, -1)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      bool open = true;
      while (open && wait(c, -1)) {
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end; open && (end = in.find("\r\n\r\n")) != std::string::npos;) {
          const std::string head = in.substr(0, end);
          in.erase(0, end + 4);
          if (head.find(" /api/v1/notes/2 ") != std::string::npos) {
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(kGoodNote.size()) + "\r\n\r\n" + kGoodNote;
            open = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(reply.size());
            continue;
          }
          const std::string headers =
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
          open = ::send(c, headers.data(), headers.size(), MSG_NOSIGNAL) > 0;
          // One byte a second; the client's leaving shows as a readable end.
          for (int sent = 0; open && sent < 100; ++sent) {
            if (!wait(c, 1000)) {
              open = false;
              break;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
              open = false;  // the client closed (or sent more): stop trickling
              break;
            }
            open = ::send(c, " ", 1, MSG_NOSIGNAL) == 1;
          }
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// One lorwick-mcp session over its standard streams.
class Session {
 public:
  explicit Session(const std::string& base) {
    fakes::ProcessSpec spec;
    spec.program = LORWICK_BINARY;
    spec.unsetEnv = {"LORWICK_KEY", "LORWICK_DEBUG", "http_proxy",
                     "HTTP_PROXY",  "all_proxy",     "ALL_PROXY"};
    spec.setEnv = {{"LORWICK_BASE", base}, {"LORWICK_TIMEOUT", "3"}};
    auto started = fakes::ChildProcess::start(spec);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (started) child_.emplace(std::move(*started));
  }

  // The "result" of a request, or null when it did not come.
  json::Value request(const std::string& method, const std::string& params) {
    if (!child_) return {};
    const int id = nextId_++;
    EXPECT_TRUE(child_->write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                              method + R"(","params":)" + params + "}\n"));
    for (int other = 0; other < 10; ++other) {
      auto line = child_->readLine(kWait);
      if (!line) {
        ADD_FAILURE() << "no answer to " << method << "; stderr: " << child_->stderrSoFar();
        return {};
      }
      auto v = json::parse(*line);
      if (!v || v->find("id") == nullptr || v->find("id")->toInt64() != id) continue;
      const json::Value* result = v->find("result");
      EXPECT_NE(result, nullptr) << *line;
      return result != nullptr ? *result : json::Value();
    }
    ADD_FAILURE() << "no answer with id " << id;
    return {};
  }

  struct Answer {
    bool isError = false;
    std::string text;
  };
  Answer getNote(const std::string& note) {
    json::Value r =
        request("tools/call", R"({"name":"get_note","arguments":{"note":")" + note + "\"}}");
    Answer a;
    const json::Value* err = r.find("isError");
    a.isError = err != nullptr && err->isBool() && err->asBool();
    const json::Value* content = r.find("content");
    if (content != nullptr && content->isArray() && content->asArray().size() == 1) {
      const json::Value* text = content->asArray()[0].find("text");
      if (text != nullptr && text->isString()) a.text = text->asString();
    }
    return a;
  }

  bool initialize() {
    json::Value r = request("initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},)"
                                          R"("clientInfo":{"name":"fault-matrix","version":"1"}})");
    return r.find("serverInfo") != nullptr;
  }

  fakes::ProcessResult finish() {
    if (!child_) return {};
    child_->closeStdin();
    return child_->finish(kWait);
  }

 private:
  std::optional<fakes::ChildProcess> child_;
  int nextId_ = 1;
};

// Runs one case: the first call's answer, then the check that the next call
// in the same process succeeds and that the process ends cleanly.
Session::Answer hostileThenFine(const std::string& base) {
  Session s(base);
  EXPECT_TRUE(s.initialize());
  Session::Answer hostile = s.getNote("1");
  Session::Answer fine = s.getNote("2");
  EXPECT_FALSE(fine.isError) << fine.text;
  EXPECT_EQ(fine.text, kGoodPage);
  fakes::ProcessResult end = s.finish();
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.status, 0) << end.err;
  return hostile;
}

TEST(FaultMatrix, EachHostileReplyAnswersWithItsTextAndTheNextCallWorks) {
  std::string deep = R"({"note":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  std::string endless =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Nine MiB of chunks and no last chunk: more than the reply cap, and the
  // body never ends.
  const std::string chunk = "1000\r\n" + std::string(0x1000, ' ') + "\r\n";
  for (int i = 0; i < 9 * 256; ++i) endless += chunk;

  struct Case {
    std::string name;
    std::function<void(FakeService&)> arrange;
    std::function<std::string(const std::string& base)> want;
    bool isError;
  };
  const std::vector<Case> cases = {
      {"gzip bomb",
       [](FakeService& svc) {
         Reply r = Reply::text(200, "application/json", gzipBomb(std::size_t{64} << 20));
         r.with("Content-Encoding", "gzip");
         svc.on("GET", "/api/v1/notes/1", r);
       },
       [](const std::string&) {
         // Decompressed, the body stops at the 8 MiB cap, and what was read is
         // not JSON.
         return "unexpected response from /api/v1/notes/1: invalid character '\\x00' looking "
                "for beginning of value (body: " +
                std::string(200, '\0') + ")";
       },
       true},
      {"endless chunked body",
       [&](FakeService& svc) {
         Reply r = Reply::rawBytes(endless);
         r.ending = Reply::Ending::kHang;
         svc.on("GET", "/api/v1/notes/1", r);
       },
       [](const std::string&) {
         // Reading stops at the 8 MiB cap; the blanks read are no JSON value.
         return "unexpected response from /api/v1/notes/1: unexpected end of JSON input (body: " +
                std::string(200, ' ') + ")";
       },
       true},
      {"silent server",
       [](FakeService& svc) { svc.on("GET", "/api/v1/notes/1", Reply::neverAnswer()); },
       [](const std::string& base) {
         return "cannot reach " + base + ": Get \"" + base +
                "/api/v1/notes/1\": client timeout of 3s exceeded while awaiting headers";
       },
       true},
      {"1 MiB header line",
       [](FakeService& svc) {
         svc.on("GET", "/api/v1/notes/1",
                Reply::json(200, kGoodNote).with("X-Big", std::string(std::size_t{1} << 20, 'h')));
       },
       [](const std::string& base) {
         return "cannot reach " + base + ": Get \"" + base +
                "/api/v1/notes/1\": server response headers too large: a header line exceeds "
                "102400 bytes";
       },
       true},
      {"redirect loop",
       [](FakeService& svc) {
         svc.on("GET", "/api/v1/notes/1", Reply::redirect(302, "/api/v1/notes/1"));
       },
       [](const std::string& base) {
         return "cannot reach " + base + ": Get \"" + base +
                "/api/v1/notes/1\": stopped after 10 redirects";
       },
       true},
      {"invalid UTF-8 in every text field",
       [](FakeService& svc) {
         svc.on("GET", "/api/v1/notes/1",
                Reply::json(200,
                            "{\"note\":{\"id\":1,\"title\":\"T\xff\",\"slug\":\"s\xc3\","
                            "\"lang\":\"e\xed\xa0\x80\",\"status\":\"published\","
                            "\"trust_level\":\"a\xc0\xaf\",\"rev\":4,"
                            "\"tags\":[\"t\xfe\"],\"sources\":[\"u\xf4\x90\x80\x80\"],"
                            "\"markdown\":\"b\xe0\x80\x80\",\"summary\":\"\xff\","
                            "\"agent_name\":\"n\x80\",\"updated_at\":\"d\xf8\","
                            "\"translations\":[{\"id\":1,\"lang\":\"x\xff\"},"
                            "{\"id\":5,\"lang\":\"y\xc1\",\"title\":\"\xfe\"}]}}"));
       },
       [](const std::string& base) {
         // Each byte that is not part of a valid sequence becomes U+FFFD.
         const std::string r = "\xEF\xBF\xBD";
         return "# T" + r + "\n\n- id 1 \xC2\xB7 rev 4 \xC2\xB7 published \xC2\xB7 trust: a" + r +
                r + " \xC2\xB7 language: e" + r + r + r + "\n- tags: t" + r + "\n- sources: u" + r +
                r + r + r + "\n- written by: n" + r + "\n- languages: x" + r + " (this one), y" +
                r + "\n- translates: 0\n- updated: d" + r + "\n- public URL: " + base + "/n/1-s" +
                r + "\n\nb" + r + r + r;
       },
       false},
      {"100,000 nesting levels",
       [&](FakeService& svc) { svc.on("GET", "/api/v1/notes/1", Reply::json(200, deep)); },
       [](const std::string&) {
         return "unexpected response from /api/v1/notes/1: json: exceeded maximum nesting depth "
                "of 10000 (body: {\"note\":" +
                std::string(192, '[') + ")";
       },
       true},
      {"reset mid-body",
       [](FakeService& svc) {
         Reply r = Reply::json(200, kGoodNote);
         r.ending = Reply::Ending::kReset;
         r.bodyBytes = 20;
         svc.on("GET", "/api/v1/notes/1", r);
       },
       [](const std::string&) {
         return std::string(
             "read response from /api/v1/notes/1: recv failure: Connection reset by peer");
       },
       true},
      {"HTTP/1.0 body that ends when the connection closes",
       [](FakeService& svc) {
         svc.on("GET", "/api/v1/notes/1",
                Reply::rawBytes("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" +
                                kGoodNote));
       },
       [](const std::string&) { return kGoodPage; }, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    c.arrange(svc);
    svc.on("GET", "/api/v1/notes/2", Reply::json(200, kGoodNote));
    Session::Answer a = hostileThenFine(svc.url());
    EXPECT_EQ(a.isError, c.isError);
    EXPECT_EQ(a.text, c.want(svc.url()));
  }
}

TEST(FaultMatrix, BodyTrickledOneByteASecond) {
  TrickleServer svc;
  ASSERT_TRUE(svc.ok());
  Session::Answer a = hostileThenFine(svc.url());
  EXPECT_TRUE(a.isError);
  EXPECT_EQ(a.text,
            "read response from /api/v1/notes/1: client timeout of 3s exceeded while reading body");
}

}  // namespace
}  // namespace lorwick::e2e
