#include "transport/mcp_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "protocol/answer.h"
#include "protocol/message_decode.h"
#include "protocol/server_handler.h"
#include "support/json_scan.h"
#include "support/sha256.h"
#include "support/text.h"
#include "transport/session_id.h"

namespace lorwick::transport {

namespace {

namespace json = support::json;
using protocol::Id;
using protocol::Incoming;
using protocol::Message;
using support::Error;

constexpr std::int64_t kHeaderMismatch = -32020;
// Codes of the answers that tell an HTTP client its request was not served:
// they come with 400 or 404 rather than 200.
constexpr std::int64_t kUnsupportedVersion = protocol::kUnsupportedProtocolVersion;
constexpr std::int64_t kSessionNotFound = -32001;
constexpr std::int64_t kOverloaded = -32000;

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kListenMethod = "subscriptions/listen";
constexpr std::string_view kCancelledMethod = "notifications/cancelled";
// Seconds a client is asked to wait before it tries again.
constexpr const char* kRetryAfter = "1";

bool supported(std::string_view revision) {
  return std::find(std::begin(protocol::kSupportedRevisions),
                   std::end(protocol::kSupportedRevisions),
                   revision) != std::end(protocol::kSupportedRevisions);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the Accept headers take `type` ("application/json"): the type
// itself, its "type/*" or "*/*", with a weight above zero.
bool accepts(const Request& req, std::string_view type) {
  const std::string major = std::string(type.substr(0, type.find('/'))) + "/*";
  for (const auto& [name, value] : req.headers) {
    if (!sameHeaderName(name, "Accept")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      std::string_view range = support::trimSpace(item.substr(0, item.find(';')));
      const std::string r = lower(range);
      if (r != type && r != major && r != "*/*") continue;
      bool zero = false;
      std::string_view params = item.find(';') == std::string_view::npos
                                    ? std::string_view()
                                    : item.substr(item.find(';') + 1);
      while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string p = lower(support::trimSpace(params.substr(0, semi)));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (p.starts_with("q=")) {
          const std::string_view q = std::string_view(p).substr(2);
          zero = !q.empty() &&
                 std::all_of(q.begin(), q.end(), [](char c) { return c == '0' || c == '.'; });
        }
      }
      if (!zero) return true;
    }
  }
  return false;
}

bool jsonBody(const Request& req) {
  const std::string* type = req.header("Content-Type");
  if (type == nullptr) return false;
  return lower(support::trimSpace(std::string_view(*type).substr(0, type->find(';')))) ==
         "application/json";
}

// A header value as the request metadata may carry it: visible ASCII, spaces
// and tabs only.
bool plainHeaderValue(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7f) || u == '\t';
  });
}

// An Mcp-Name value, with the base64 form ("=?base64?...?=") decoded;
// nullopt when it is malformed.
std::optional<std::string> headerText(std::string_view v) {
  if (!plainHeaderValue(v)) return std::nullopt;
  constexpr std::string_view kOpen = "=?base64?";
  constexpr std::string_view kClose = "?=";
  if (v.size() >= kOpen.size() + kClose.size() && v.starts_with(kOpen) && v.ends_with(kClose)) {
    return support::base64Decode(v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size()));
  }
  return std::string(v);
}

// A JSON-RPC error answer; `id` null when there is none to answer.
std::string errorLine(const Id* id, const Error& e) {
  json::Value v = json::Value::object();
  v.set("jsonrpc", "2.0");
  v.set("id", id != nullptr ? id->toJson() : json::Value());
  v.set("error", protocol::errorObject(e));
  return json::write(v);
}

Reply jsonReply(int status, std::string body) {
  return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Reply rpcFault(int status, const Id* id, std::int64_t code, std::string message,
               std::optional<json::Value> data = std::nullopt) {
  return jsonReply(status,
                   errorLine(id, protocol::rpcError(code, std::move(message), std::move(data))));
}

Reply textReply(int status, std::string text) {
  return Reply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

json::Value supportedList() {
  json::Value list = json::Value::array();
  for (std::string_view r : protocol::kSupportedRevisions) list.push(json::Value(r));
  return list;
}

// The deepest nesting of "[" and "{" outside strings.
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The error code of an answer line as the answer encoder writes it
// ({"jsonrpc":"2.0","id":...,"error":{"code":...}}), or nullopt for a result.
std::optional<std::int64_t> errorCode(std::string_view line) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  if (!line.starts_with(kHead)) return std::nullopt;
  const auto idEnd = support::json::detail::skipValue(line, kHead.size(), 4);
  if (!idEnd) return std::nullopt;
  constexpr std::string_view kError = R"(,"error":)";
  if (line.substr(*idEnd, kError.size()) != kError) return std::nullopt;
  auto v =
      json::parse(line.substr(*idEnd + kError.size(), line.size() - *idEnd - kError.size() - 1));
  if (!v) return std::nullopt;
  const json::Value* code = v->find("code");
  if (code == nullptr || !code->isNumber()) return std::nullopt;
  const auto n = protocol::truncateNumber(code->asNumber().text);
  return n ? std::optional<std::int64_t>(*n) : std::nullopt;
}

// The bearer token of the request, or "" when it brings none.
std::string bearerKey(const Request& req) {
  const std::string* auth = req.header("Authorization");
  if (auth == nullptr) return {};
  const std::string_view a = support::trimSpace(*auth);
  constexpr std::string_view kScheme = "bearer ";
  if (a.size() < kScheme.size() || lower(a.substr(0, kScheme.size())) != kScheme) return {};
  return std::string(support::trimSpace(a.substr(kScheme.size())));
}

}  // namespace

struct Endpoint::Impl {
  struct Post;

  Impl(protocol::Handler& h, support::EventLoop& l, EndpointOptions o, CallerFactory c,
       std::shared_ptr<support::Logger> log)
      : handler(h),
        loop(l),
        opt(std::move(o)),
        callerFor(std::move(c)),
        logger(std::move(log)),
        signer(opt.secret),
        root(support::Context::withCancel(support::Context::background())) {}

  protocol::Handler& handler;
  support::EventLoop& loop;
  EndpointOptions opt;
  CallerFactory callerFor;
  std::shared_ptr<support::Logger> logger;
  SessionSigner signer;
  support::Context::Ptr root;
  bool draining = false;
  std::function<void()> idleFn;
  // Work posted to the loop runs only while this lives.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Loop thread only.
  std::set<Post*> posts;
  std::size_t peak = 0;   // the most posts at once since forgetBurst()
  std::size_t calls = 0;  // requests in flight
  std::unordered_map<std::string, std::size_t> perKey;        // by key fingerprint
  std::unordered_map<std::string, std::set<Post*>> sessions;  // by session nonce

  void serve(const std::shared_ptr<Exchange>& ex);
  void servePost(const std::shared_ptr<Exchange>& ex);
  void finished(Post* p);
  // finished(p) from a later turn of the loop.
  void later(Post* p) {
    loop.post([weak = std::weak_ptr<int>(alive), this, p] {
      if (weak.lock()) finished(p);
    });
  }
};

// One POST whose messages are being handled.
struct Endpoint::Impl::Post final : protocol::Dispatcher::Sink {
  Impl* ep = nullptr;
  std::shared_ptr<Exchange> ex;
  support::Context::Ptr scope;  // the parent of its calls; carries the caller
  std::unique_ptr<protocol::Dispatcher> dispatcher;
  std::string fingerprint;
  std::size_t requests = 0;
  bool perRequest = false;
  bool batch = false;
  bool withoutSession = false;  // a handshake-mode POST that brought no session id
  bool hadClient = false;       // the session state was initialized before
  std::string nonce;            // its session's, when it has one
  bool listen = false;
  bool streaming = false;
  support::EventLoop::TimerId keepAliveTimer = 0;
  std::optional<std::string> answerLine;
  bool done = false;

  ~Post() override {
    if (keepAliveTimer != 0) ep->loop.cancelTimer(keepAliveTimer);
  }

  void answer(const Id*, std::string line) override {
    if (streaming) {
      ex->write("event: message\ndata: " + line + "\n\n");
      ex->end();
      return;
    }
    answerLine = std::move(line);
    // A batch's answer comes once its last call has finished, when the
    // dispatcher has nothing left to tell idle() about.
    if (dispatcher && dispatcher->idle()) idle();
  }

  void notification(const Id*, std::string line) override {
    // A message that tells of itself before its answer turns the reply into
    // a stream of events.
    if (!streaming) {
      streaming = true;
      ex->startStream(Reply{200,
                            {{"Content-Type", "text/event-stream"},
                             {"Cache-Control", "no-cache"},
                             {"X-Accel-Buffering", "no"}},
                            {}});
      armKeepAlive();
    }
    ex->write("event: message\ndata: " + line + "\n\n");
  }

  void armKeepAlive() {
    keepAliveTimer =
        ep->loop.addTimer(support::EventLoop::Clock::now() + ep->opt.keepAlive, [this] {
          keepAliveTimer = 0;
          ex->write(": keep-alive\n\n");
          armKeepAlive();
        });
  }

  void idle() override {
    if (done) return;
    if (requests > 0 && !answerLine && !streaming) return;  // not yet answered
    done = true;
    if (!streaming) ex->reply(makeReply());
    // The dispatcher may be in the middle of this call: it goes afterwards.
    ep->later(this);
  }

  Reply makeReply() {
    if (requests == 0) return Reply{202, {}, {}};
    Reply r = jsonReply(200, std::move(*answerLine));
    if (!batch) {
      if (auto code = errorCode(r.body)) {
        if (perRequest && (*code == kHeaderMismatch || *code == kUnsupportedVersion))
          r.status = 400;
        if (perRequest && *code == protocol::kMethodNotFound) r.status = 404;
        // A session's first request that is not served: it needed one.
        if (withoutSession) r.status = 400;
        ex->note("code", std::to_string(*code));
      }
    }
    // A handshake that succeeded starts a session: its id carries it.
    const protocol::SessionState& state = dispatcher->session();
    if (!perRequest && !hadClient && state.client) {
      SessionFacts facts;
      facts.requested = state.client->revision;
      facts.negotiated = state.negotiated;
      facts.initialized = state.initializedSeen;
      facts.nonce = SessionSigner::newNonce();
      if (!facts.nonce.empty()) {
        r.headers.emplace_back(std::string(kSessionHeader), ep->signer.sign(facts, fingerprint));
      }
    }
    return r;
  }
};

void Endpoint::Impl::finished(Post* p) {
  posts.erase(p);
  calls -= p->requests;
  if (auto it = perKey.find(p->fingerprint); it != perKey.end()) {
    it->second -= p->requests;
    if (it->second == 0) perKey.erase(it);
  }
  if (!p->nonce.empty()) {
    auto it = sessions.find(p->nonce);
    if (it != sessions.end()) {
      it->second.erase(p);
      if (it->second.empty()) sessions.erase(it);
    }
  }
  delete p;
  if (posts.empty() && idleFn) idleFn();
}

void Endpoint::Impl::serve(const std::shared_ptr<Exchange>& ex) {
  const Request& req = ex->request();
  if (req.path == "/healthz" || req.path == "/readyz") {
    if (req.method != "GET" && req.method != "HEAD") {
      ex->reply(Reply{405, {{"Allow", "GET, HEAD"}}, {}});
      return;
    }
    if (req.path == "/readyz" && draining) {
      ex->reply(textReply(503, "draining\n"));
      return;
    }
    ex->reply(textReply(200, "ok\n"));
    return;
  }
  if (req.path != "/mcp") {
    ex->reply(textReply(404, "404 page not found\n"));
    return;
  }
  if (auto why = refuseHostOrOrigin(opt.hosts, req.header("Host"), req.header("Origin"))) {
    ex->note("refused", *why);
    ex->reply(rpcFault(403, nullptr, protocol::kInvalidRequest, "forbidden: " + *why));
    return;
  }
  if (req.method != "POST") {
    ex->reply(Reply{405, {{"Allow", "POST"}}, {}});
    return;
  }
  servePost(ex);
}

void Endpoint::Impl::servePost(const std::shared_ptr<Exchange>& ex) {
  const Request& req = ex->request();
  if (!accepts(req, "application/json") || !accepts(req, "text/event-stream")) {
    ex->reply(rpcFault(406, nullptr, protocol::kInvalidRequest,
                       "not acceptable: the client must accept both application/json and "
                       "text/event-stream"));
    return;
  }
  if (!jsonBody(req)) {
    ex->reply(rpcFault(415, nullptr, protocol::kInvalidRequest,
                       "unsupported media type: the body must be application/json"));
    return;
  }
  if (draining) {
    Reply r = rpcFault(503, nullptr, kOverloaded, "the server is shutting down");
    r.headers.emplace_back("Retry-After", kRetryAfter);
    ex->reply(std::move(r));
    return;
  }

  // The body: one value, a message or a batch.
  const std::string_view text = support::trimSpace(req.body);
  if (text.empty()) {
    ex->reply(rpcFault(400, nullptr, protocol::kParseError, "parse error: the body is empty"));
    return;
  }
  // One request, one set of credentials: with two, which one counts would
  // depend on who reads them.
  if (req.count("Authorization") > 1) {
    ex->reply(rpcFault(400, nullptr, protocol::kInvalidRequest,
                       "invalid request: more than one Authorization header"));
    return;
  }
  const std::string key = bearerKey(req);
  const std::string fingerprint = signer.fingerprint(key);
  ex->note("key", key.empty() ? std::string("none") : support::hexText(fingerprint.substr(0, 8)));

  // The session, for messages of the handshake revisions.
  const std::string* sessionId = req.header(kSessionHeader);
  std::optional<SessionFacts> facts;
  if (sessionId != nullptr) {
    facts = signer.verify(*sessionId, fingerprint);
  }
  protocol::SessionState state;
  if (facts) {
    state.client = protocol::ClientParams{facts->requested, json::Value::object(), std::nullopt};
    state.negotiated = facts->negotiated;
    state.initializedSeen = facts->initialized;
  }

  const bool isArray = text.front() == '[';
  if (isArray) {
    // The batch rule depends on the session's revision.
    if (!state.negotiated.empty() && state.negotiated >= "2025-06-18") {
      ex->reply(rpcFault(400, nullptr, protocol::kInvalidRequest,
                         fmt::format("JSON-RPC batching is not supported in {} and later (request "
                                     "version: {})",
                                     "2025-06-18", state.negotiated)));
      return;
    }
  }
  protocol::Frame frame{text, nesting(text)};
  auto decoded = protocol::decodeFrame(frame, opt.maxDepth);
  if (!decoded) {
    // Text that is not JSON at all is a parse error; JSON that is no message
    // an invalid request.
    const bool json = json::parse(text, json::ReadOptions{opt.maxDepth + 1}).has_value();
    ex->reply(rpcFault(400, nullptr, json ? protocol::kInvalidRequest : protocol::kParseError,
                       decoded.error().message()));
    return;
  }
  Incoming in = std::move(*decoded);
  if (in.messages.empty()) {
    // Responses only: this server asks nothing, so they answer nothing.
    ex->reply(Reply{202, {}, {}});
    return;
  }

  std::size_t requests = 0;
  for (const Message& m : in.messages) requests += m.isRequest() ? 1 : 0;
  const Message* single = !in.isBatch && !in.messages.empty() ? &in.messages.front() : nullptr;
  const Id* singleId = single != nullptr && single->id ? &*single->id : nullptr;
  if (single != nullptr) {
    ex->note("rpc", single->method);
    if (single->method == "tools/call" && single->params) {
      if (const json::Value* name = single->params->find("name"); name && name->isString())
        ex->note("tool", support::cutBytes(name->asString(), 100));
    }
  } else if (in.isBatch) {
    ex->note("rpc", "batch");
  }

  // Which mode the request is served in: per request when its metadata name
  // a per-request revision.
  std::optional<std::string> metaRevision;
  if (single != nullptr && single->isRequest() && single->params && single->params->isObject()) {
    if (const json::Value* meta = single->params->find("_meta"); meta && meta->isObject()) {
      if (const json::Value* v = meta->find(kMetaVersion);
          v && v->isString() && v->asString() >= protocol::kPerRequestRevision)
        metaRevision = v->asString();
    }
  }
  const bool perRequest = metaRevision.has_value();

  // The revision header.
  const std::string* versionHeader = req.header(kVersionHeader);
  if (perRequest) {
    auto mismatch = [&](std::string what) {
      ex->reply(rpcFault(400, singleId, kHeaderMismatch, "header mismatch: " + what));
    };
    if (versionHeader == nullptr) return mismatch("the MCP-Protocol-Version header is missing");
    if (*versionHeader != *metaRevision) {
      return mismatch(
          fmt::format("MCP-Protocol-Version header value {} does not match body value {}",
                      support::quote(*versionHeader), support::quote(*metaRevision)));
    }
    const std::string* methodHeader = req.header("Mcp-Method");
    if (methodHeader == nullptr) return mismatch("the Mcp-Method header is missing");
    if (*methodHeader != single->method) {
      return mismatch(fmt::format("Mcp-Method header value {} does not match body value {}",
                                  support::quote(*methodHeader), support::quote(single->method)));
    }
    std::string_view nameField;
    if (single->method == "tools/call" || single->method == "prompts/get") nameField = "name";
    if (single->method == "resources/read") nameField = "uri";
    if (!nameField.empty()) {
      const std::string* nameHeader = req.header("Mcp-Name");
      if (nameHeader == nullptr) return mismatch("the Mcp-Name header is missing");
      const std::optional<std::string> named = headerText(*nameHeader);
      if (!named) return mismatch("the Mcp-Name header value is malformed");
      const json::Value* field = single->params->find(nameField);
      const std::string body = field != nullptr && field->isString() ? field->asString() : "";
      if (*named != body) {
        return mismatch(fmt::format("Mcp-Name header value {} does not match body value {}",
                                    support::quote(*named), support::quote(body)));
      }
    }
  } else if (versionHeader != nullptr && (single == nullptr || single->isRequest())) {
    // (A notification has no header rules of its own.)
    if (!supported(*versionHeader)) {
      json::Value data = json::Value::object();
      data.set("supported", supportedList());
      data.set("requested", *versionHeader);
      ex->reply(rpcFault(400, singleId, kUnsupportedVersion, "unsupported protocol version",
                         std::move(data)));
      return;
    }
    if (*versionHeader >= protocol::kPerRequestRevision) {
      ex->reply(
          rpcFault(400, singleId, kHeaderMismatch,
                   fmt::format("header mismatch: MCP-Protocol-Version header value {} but the "
                               "body names no such revision in its _meta",
                               support::quote(*versionHeader))));
      return;
    }
  }

  // A session id must verify, for the messages that belong to a session.
  if (!perRequest && sessionId != nullptr && !facts) {
    ex->reply(rpcFault(404, singleId, kSessionNotFound, "session not found"));
    return;
  }

  // Room for the calls.
  std::size_t& mine = perKey[fingerprint];
  if (requests > 0 && (calls + requests > opt.maxCalls || mine + requests > opt.maxCallsPerKey)) {
    if (mine == 0) perKey.erase(fingerprint);
    Reply r =
        rpcFault(503, singleId, kOverloaded,
                 calls + requests > opt.maxCalls ? "too many calls in flight: try again later"
                                                 : "too many calls in flight for this key: try "
                                                   "again later");
    r.headers.emplace_back("Retry-After", kRetryAfter);
    ex->reply(std::move(r));
    return;
  }
  calls += requests;
  mine += requests;

  auto* p = new Post();
  p->ep = this;
  p->ex = ex;
  p->fingerprint = fingerprint;
  p->requests = requests;
  p->perRequest = perRequest;
  p->batch = in.isBatch;
  p->withoutSession = !perRequest && sessionId == nullptr;
  p->hadClient = state.client.has_value();
  p->listen = single != nullptr && single->method == kListenMethod;
  if (facts && !perRequest) p->nonce = facts->nonce;
  posts.insert(p);
  peak = std::max(peak, posts.size());
  if (!p->nonce.empty()) {
    // A cancellation reaches the calls of its own session that this process
    // runs.
    auto& mates = sessions[p->nonce];
    for (const Message& m : in.messages) {
      if (m.method != kCancelledMethod || !m.params || !m.params->isObject()) continue;
      auto target = protocol::decodeId(m.params->find("requestId"));
      if (!target || !*target) continue;
      for (Post* other : mates) other->dispatcher->cancel(**target);
    }
    mates.insert(p);
  }
  p->scope = support::Context::withValue(root, callerFor(key));
  p->dispatcher =
      std::make_unique<protocol::Dispatcher>(handler, loop, *p, p->scope, logger, std::move(state));
  if (perRequest) {
    // Closing the connection is the cancellation of a per-request call.
    ex->onClosed([scope = p->scope] { scope->cancel(); });
  }
  if (support::Status st = p->dispatcher->submit(std::move(in)); !st) {
    p->done = true;
    ex->reply(rpcFault(400, nullptr, protocol::kInvalidRequest, st.error().message()));
    later(p);
    return;
  }
  // A message the dispatcher drops on its way in (a cancellation it cannot
  // read) never makes it busy, so it never says it is idle again: the POST
  // is answered here.
  if (p->dispatcher->idle()) p->idle();
}

Endpoint::Endpoint(protocol::Handler& handler, support::EventLoop& loop, EndpointOptions options,
                   CallerFactory callerFor, std::shared_ptr<support::Logger> logger)
    : impl_(std::make_unique<Impl>(handler, loop, std::move(options), std::move(callerFor),
                                   std::move(logger))) {}

Endpoint::~Endpoint() {
  Impl& ep = *impl_;
  ep.root->cancel();
  for (Impl::Post* p : std::set<Impl::Post*>(ep.posts)) {
    p->dispatcher.reset();
    delete p;
  }
}

void Endpoint::serve(const std::shared_ptr<Exchange>& ex) {
  impl_->serve(ex);
}

void Endpoint::drain() {
  Impl& ep = *impl_;
  ep.draining = true;
  for (Impl::Post* p : std::set<Impl::Post*>(ep.posts)) {
    if (p->listen) p->scope->cancel(Error("the server is shutting down"));
  }
}

void Endpoint::cancelAll(const Error& cause) {
  impl_->root->cancel(cause);
}

std::size_t Endpoint::inFlight() const {
  return impl_->posts.size();
}

void Endpoint::onIdle(std::function<void()> fn) {
  impl_->idleFn = std::move(fn);
}

std::size_t Endpoint::peakInFlight() const {
  return impl_->peak;
}

void Endpoint::forgetBurst() {
  impl_->peak = impl_->posts.size();
}

}  // namespace lorwick::transport
