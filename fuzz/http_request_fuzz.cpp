// The MCP endpoint of the HTTP service, fed a request as the server library
// hands it over: method, path, headers and body, all from the input. The
// protocol handler behind it has one tool that never waits.
//
// Input: the first line is "METHOD PATH", each next line up to an empty one a
// header "Name: value", and the rest the body. Two header values stand for
// what an input cannot know: "SESSION" in Mcp-Session-Id is a session id
// made for this request's key, "OTHER" one made for another key.
//
// Oracles:
//  - the request is answered exactly once, whole, within a few turns of the
//    loop (a subscription's stream at the latest when the endpoint goes);
//  - the status is one the endpoint gives, with its shape: 202 and 405
//    without a body, 405 with Allow, a JSON body that is one JSON-RPC error
//    (or, for 200, a response or a batch of them) wherever the content type
//    says JSON; a stream only for subscriptions/listen;
//  - a session id is handed out only with a successful answer to
//    initialize, and it verifies for this request's key and no other;
//  - the caller's key shows nowhere: the request is served a second time
//    with another key of the same length in its Authorization header, and
//    the first key must not show more often in the first answer (headers,
//    body, access-record fields) than in the second: whatever shows it in
//    both is the request's own text or the server's. The access record
//    names the key only by a fingerprint of 16 hex digits ("none" without
//    one).
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/recorded_exchange.h"
#include "fuzz_check.h"
#include "protocol/server.h"
#include "support/event_loop.h"
#include "support/json.h"
#include "support/text.h"
#include "transport/mcp_endpoint.h"
#include "transport/session_id.h"

namespace {

using namespace lorwick;
namespace json = support::json;

constexpr std::string_view kSecret = "the fuzzing replicas' shared secret, long enough";
constexpr int kTurns = 64;

struct Parsed {
  transport::Request req;
  std::string key;  // the bearer token, if any
};

std::string_view nextLine(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The request of the input; with `key`, its bearer token is replaced by that.
Parsed parse(std::string_view in, const transport::SessionSigner& signer,
             const std::string* key = nullptr) {
  Parsed p;
  std::string_view first = nextLine(in);
  const std::size_t sp = first.find(' ');
  p.req.method = std::string(first.substr(0, sp));
  p.req.path = sp == std::string_view::npos ? "/mcp" : std::string(first.substr(sp + 1));
  for (std::string_view line = nextLine(in); !line.empty(); line = nextLine(in)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(support::trimSpace(line.substr(colon + 1)));
    // The scheme's name in any case, as HTTP has it.
    const bool firstAuthorization =
        transport::sameHeaderName(name, "Authorization") && !p.req.header("Authorization");
    if (firstAuthorization && value.size() > 7 &&
        support::toLower(value.substr(0, 7)) == "bearer ") {
      if (key != nullptr) value = "Bearer " + *key;
      p.key = std::string(support::trimSpace(std::string_view(value).substr(7)));
    }
    p.req.headers.emplace_back(std::move(name), std::move(value));
  }
  transport::SessionFacts facts;
  facts.requested = "2025-03-26";
  facts.negotiated = "2025-03-26";
  facts.nonce = std::string(transport::SessionSigner::kNonceBytes, 'n');
  for (auto& [name, value] : p.req.headers) {
    if (!transport::sameHeaderName(name, "Mcp-Session-Id")) continue;
    if (value == "SESSION") value = signer.sign(facts, signer.fingerprint(p.key));
    if (value == "OTHER") value = signer.sign(facts, signer.fingerprint(p.key + "x"));
  }
  p.req.body = std::string(in);
  return p;
}

bool isRpcError(const json::Value& v) {
  return v.isObject() && v.find("jsonrpc") != nullptr && v.find("error") != nullptr &&
         v.find("error")->find("code") != nullptr && v.find("error")->find("message") != nullptr;
}

bool isResponse(const json::Value& v) {
  return v.isObject() && v.find("jsonrpc") != nullptr && v.find("id") != nullptr &&
         (v.find("result") != nullptr || v.find("error") != nullptr);
}

struct Harness {
  Harness() {
    server.addTool({"echo", "echoes its arguments", true, json::Value(),
                    protocol::syncTool([](const support::Context::Ptr&, const json::Value& args) {
                      return protocol::ToolResult::text(json::write(args));
                    })});
  }
  support::EventLoop loop;
  protocol::Server server{protocol::serverIdentity("fuzz"), "instructions", nullptr};
  transport::SessionSigner signer{kSecret};
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

namespace {

struct Served {
  std::shared_ptr<fakes::RecordedExchange> ex;
  bool stream = false;
};

// Serves one request on an endpoint of its own and runs the loop until it is
// answered (or a few turns have passed), then lets the endpoint go.
Served serve(Harness& h, transport::Request req) {
  Served s;
  s.ex = std::make_shared<fakes::RecordedExchange>(std::move(req));
  transport::EndpointOptions opt;
  opt.secret = std::string(kSecret);
  opt.keepAlive = std::chrono::milliseconds(1);
  auto ep = std::make_unique<transport::Endpoint>(
      h.server.handler(), h.loop, opt,
      [](std::string) { return std::shared_ptr<const support::Context::Value>(); }, nullptr);
  ep->serve(s.ex);
  // A few turns of the loop: whatever waits is posted there.
  for (int turn = 0; turn < kTurns && !s.ex->complete(); ++turn) {
    h.loop.post([&h] { h.loop.stop(); });
    h.loop.run();
  }
  s.stream = s.ex->streaming;
  FUZZ_CHECK(s.ex->complete() || s.stream, "no answer after " + std::to_string(kTurns) + " turns");
  ep.reset();  // ends a subscription's stream, if any
  for (int turn = 0; turn < 4; ++turn) {
    h.loop.post([&h] { h.loop.stop(); });
    h.loop.run();
  }
  return s;
}

// How often `key` shows in the answer, leaving out the two values made of
// random or hashed bytes (the session id and the key's fingerprint), which
// differ from one run to the next and are checked on their own.
std::size_t occurrences(const fakes::RecordedExchange& ex, const std::string& key) {
  std::string all = ex.got().body;
  for (const auto& [k, v] : ex.got().headers) {
    if (!transport::sameHeaderName(k, "Mcp-Session-Id")) all += "\n" + k + ": " + v;
  }
  for (const auto& [k, v] : ex.notes) {
    if (k != "key") all += "\n" + k + "=" + v;
  }
  std::size_t n = 0;
  for (std::size_t at = all.find(key); at != std::string::npos; at = all.find(key, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  const std::string_view input = fuzz::asText(data, size);
  Parsed p = parse(input, h.signer);
  const std::string key = p.key;
  Served first = serve(h, p.req);
  const fakes::RecordedExchange& ex = *first.ex;
  FUZZ_CHECK(ex.answers == 1, "answered " + std::to_string(ex.answers) + " times");

  const transport::Reply& r = ex.got();
  static const std::set<int> kStatuses = {200, 202, 400, 403, 404, 405, 406, 415, 503};
  FUZZ_CHECK(kStatuses.count(r.status) == 1, "status " + std::to_string(r.status));
  if (r.status == 202 || r.status == 405) FUZZ_CHECK(r.body.empty(), r.body);
  FUZZ_CHECK((r.status == 405) == ex.header("Allow").has_value(), std::to_string(r.status));

  const std::string rpc = ex.noted("rpc").value_or("");
  if (first.stream) {
    FUZZ_CHECK(r.status == 200 && rpc == "subscriptions/listen", rpc);
    FUZZ_CHECK(ex.header("Content-Type") == "text/event-stream", r.body);
  } else if (ex.header("Content-Type") == "application/json") {
    auto v = json::parse(r.body);
    FUZZ_CHECK(v.has_value(), r.body);
    if (r.status == 200) {
      bool ok = isResponse(*v);
      if (v->isArray()) {
        ok = !v->asArray().empty();
        for (const auto& item : v->asArray()) ok = ok && isResponse(item);
      }
      FUZZ_CHECK(ok, r.body);
    } else {
      FUZZ_CHECK(isRpcError(*v), r.body);
    }
  }

  if (auto sid = ex.header("Mcp-Session-Id")) {
    FUZZ_CHECK(r.status == 200 && rpc == "initialize", rpc + " " + std::to_string(r.status));
    FUZZ_CHECK(r.body.find("\"result\"") != std::string::npos, r.body);
    FUZZ_CHECK(h.signer.verify(*sid, h.signer.fingerprint(key)).has_value(), *sid);
    FUZZ_CHECK(!h.signer.verify(*sid, h.signer.fingerprint(key + "x")).has_value(), *sid);
  }

  // The access record names the key by a fingerprint of 16 hex digits.
  if (auto fp = ex.noted("key")) {
    const bool hex =
        fp->size() == 16 && fp->find_first_not_of("0123456789abcdef") == std::string::npos;
    FUZZ_CHECK(*fp == "none" || (hex && *fp != key), *fp);
    FUZZ_CHECK((*fp == "none") == key.empty(), *fp);
  }
  if (!key.empty()) {
    // The same request under another key of the same length.
    std::string other = key;
    for (char& c : other) c = c == 'k' ? 'j' : 'k';
    Parsed q = parse(input, h.signer, &other);
    if (q.key == other) {
      Served second = serve(h, q.req);
      FUZZ_CHECK(occurrences(ex, key) <= occurrences(*second.ex, key),
                 "the key shows in the answer: " + r.body);
    }
  }
  return 0;
}
