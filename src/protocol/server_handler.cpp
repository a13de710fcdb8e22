/*
 * Turns one decoded protocol message into its answer. A coroutine first runs a synchronous
 * planning pass, which picks per-request or handshake mode, applies the matching checks, looks the
 * method up in a table and either produces the answer or describes a tool call or subscription.
 * Only those two are then awaited, and notifications end without an answer. Two mutexes guard the
 * shared state, one for the tool table and one for what is known of the client, and neither is
 * held across an await. Once client parameters are recorded, by a handshake or by a per-request
 * message, the gate for ordinary requests is open.
 */
#include "protocol/server_handler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "protocol/server_params.h"
#include "support/text.h"

namespace lorwick::protocol {

namespace {

using params::Field;
using params::Kind;
using params::Shape;
using support::Level;
using support::quote;
using support::Result;

// The first four keys are read from a request's "_meta" in plan(). The last two are written into
// results: the server information by addPerRequestFields(), the subscription id by listen().
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// Methods that per-request clients no longer use: the handshake and what only
// made sense within a connection.
constexpr std::string_view kRemovedMethods[] = {"initialize",
                                                "ping",
                                                "logging/setLevel",
                                                "resources/subscribe",
                                                "resources/unsubscribe",
                                                "notifications/initialized",
                                                "notifications/roots/list_changed"};

// Requests served before the handshake.
constexpr std::string_view kUngatedMethods[] = {"initialize", "ping", "logging/setLevel",
                                                "resources/subscribe", "resources/unsubscribe"};

// Taking the array by reference lets N be deduced, so a list can grow without a count kept beside
// it. The match is exact and case-sensitive.
template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Parameter records.
constexpr Field kMetaOnly[] = {{"_meta", Kind::kObject}};
constexpr Field kListFields[] = {{"_meta", Kind::kObject}, {"cursor", Kind::kString}};
// "arguments" may be any JSON value at this stage; the tool handler receives it as it came and has
// to judge it itself.
constexpr Field kCallToolFields[] = {
    {"_meta", Kind::kObject}, {"name", Kind::kString}, {"arguments", Kind::kAny}};
constexpr Field kSetLevelFields[] = {{"_meta", Kind::kObject}, {"level", Kind::kString}};
constexpr Field kGetPromptFields[] = {
    {"_meta", Kind::kObject}, {"name", Kind::kString}, {"arguments", Kind::kStringMap}};
constexpr Field kUriFields[] = {{"_meta", Kind::kObject}, {"uri", Kind::kString}};
constexpr Field kReferenceFields[] = {
    {"type", Kind::kString}, {"name", Kind::kString}, {"uri", Kind::kString}};
constexpr Field kArgumentFields[] = {{"name", Kind::kString}, {"value", Kind::kString}};
constexpr Field kCompletionContextFields[] = {{"arguments", Kind::kStringMap}};
// A third element in a row is the record for the nested object, so one check of the params also
// covers the members of "ref", "argument" and "context".
constexpr Field kCompleteFields[] = {{"_meta", Kind::kObject},
                                     {"ref", Kind::kObject, kReferenceFields},
                                     {"argument", Kind::kObject, kArgumentFields},
                                     {"context", Kind::kObject, kCompletionContextFields}};
// All four kinds are type-checked, but listen() reads only "toolsListChanged". A client may ask
// for the others and finds them missing from the acknowledgement.
constexpr Field kListenFilterFields[] = {{"toolsListChanged", Kind::kBool},
                                         {"promptsListChanged", Kind::kBool},
                                         {"resourcesListChanged", Kind::kBool},
                                         {"resourceSubscriptions", Kind::kArray}};
constexpr Field kListenFields[] = {{"_meta", Kind::kObject},
                                   {"notifications", Kind::kObject, kListenFilterFields}};
// A JSON-RPC id may be a string or a number, so "requestId" is not tied to one kind. The same goes
// for "progressToken" below.
constexpr Field kCancelledFields[] = {
    {"_meta", Kind::kObject}, {"requestId", Kind::kAny}, {"reason", Kind::kString}};
constexpr Field kProgressFields[] = {{"_meta", Kind::kObject},
                                     {"progressToken", Kind::kAny},
                                     {"progress", Kind::kNumber},
                                     {"total", Kind::kNumber},
                                     {"message", Kind::kString}};
const Field kInitializeFields[] = {{"_meta", Kind::kObject},
                                   {"protocolVersion", Kind::kString},
                                   {"capabilities", Kind::kObject, params::clientCapabilities()},
                                   {"clientInfo", Kind::kObject, params::implementation()}};

// What run() does for a table row. Methods may share a value: subscribing and unsubscribing get
// the same refusal, and notifications that need no action share kIgnore.
enum class Op {
  kInitialize,
  kPing,
  kListTools,
  kCallTool,
  kSetLevel,
  kListPrompts,
  kListResources,
  kListResourceTemplates,
  kGetPrompt,
  kReadResource,
  kSubscribe,
  kComplete,
  kDiscover,
  kListen,
  kInitialized,
  kIgnore,
};

// One row of the method table. With `paramsRequired` false the params may be absent, but whatever
// is there is still checked against `shape`.
struct Method {
  std::string_view name;
  bool request;  // kind: request (true) or notification (false)
  bool paramsRequired;
  Shape shape;
  Op op;
};

// Methods the server refuses, such as "resources/subscribe", have rows too, so their kind and
// params are checked before the refusal. A new method needs a row here and, unless it shares an
// Op, a case in run().
const Method kMethods[] = {
    {"initialize", true, true, kInitializeFields, Op::kInitialize},
    {"ping", true, false, kMetaOnly, Op::kPing},
    {"tools/list", true, false, kListFields, Op::kListTools},
    {"tools/call", true, true, kCallToolFields, Op::kCallTool},
    {"logging/setLevel", true, true, kSetLevelFields, Op::kSetLevel},
    {"prompts/list", true, false, kListFields, Op::kListPrompts},
    {"resources/list", true, false, kListFields, Op::kListResources},
    {"resources/templates/list", true, false, kListFields, Op::kListResourceTemplates},
    {"prompts/get", true, true, kGetPromptFields, Op::kGetPrompt},
    {"resources/read", true, true, kUriFields, Op::kReadResource},
    {"resources/subscribe", true, true, kUriFields, Op::kSubscribe},
    {"resources/unsubscribe", true, true, kUriFields, Op::kSubscribe},
    {"completion/complete", true, true, kCompleteFields, Op::kComplete},
    {"server/discover", true, false, kMetaOnly, Op::kDiscover},
    {"subscriptions/listen", true, true, kListenFields, Op::kListen},
    {"notifications/initialized", false, false, kMetaOnly, Op::kInitialized},
    // The channel has already cancelled the request by the time this arrives.
    {"notifications/cancelled", false, false, kCancelledFields, Op::kIgnore},
    {"notifications/roots/list_changed", false, false, kMetaOnly, Op::kIgnore},
    {"notifications/progress", false, true, kProgressFields, Op::kIgnore},
};

// Searches the table from the top and returns a pointer into it, which stays valid for the life of
// the program, or null for an unknown name.
const Method* findMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// An error whose text starts with the standard text of `code`, which the
// channel then finds along the chain.
Error coded(std::int64_t code, std::string text) {
  return Error(std::move(text), standardError(code));
}

// Also used for methods that have a table row but are not offered, so a client sees the same error
// as for an unknown name.
Error methodNotFound(std::string_view method) {
  return coded(kMethodNotFound, fmt::format("method not found: {}", quote(method)));
}

Error onlyPerRequest(std::string_view method) {
  return rpcError(kMethodNotFound, fmt::format("{} is only supported in protocol version >= {}",
                                               quote(method), kPerRequestRevision));
}

// A missing member and one of another type both come back as an empty string, so callers cannot
// tell them apart from an empty text.
std::string stringMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

bool isSupported(std::string_view revision) {
  return contains(kSupportedRevisions, revision);
}

// Keeps the order of kSupportedRevisions, so the client sees the most preferred revision first.
json::Value supportedList() {
  json::Value list = json::Value::array();
  for (std::string_view r : kSupportedRevisions) list.push(json::Value(r));
  return list;
}

// The list members are the same as listTools() writes, with an empty array under `member`. There
// is no "nextCursor", so the client stops after this page.
json::Value emptyList(std::string_view member) {
  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  result.set(std::string(member), json::Value::array());
  return result;
}

// Stands in for absent params or arguments. It has static lifetime because run() and toolStep()
// hand out its address in a Step, which handle() still uses while a tool is running.
const json::Value kNull;

}  // namespace

// What the dispatch learned about one request on its way in.
struct ServerHandler::Request {
  // False in a default-made Request; plan() sets it. addResultFields() adds nothing to a result
  // while it is false.
  bool perRequest = false;
  // Per-request mode: the metadata the request carried.
  std::string revision;
  json::Value capabilities;
  std::optional<json::Value> clientInfo;
  // Recorded for this request only; nothing the server sends depends on it.
  std::optional<std::string> logLevel;
};

ServerHandler::ServerHandler(Identity identity, std::string instructions,
                             std::shared_ptr<support::Logger> logger)
    : identity_(std::move(identity)),
      instructions_(std::move(instructions)),
      logger_(std::move(logger)) {}

// Tools from sources registered earlier are made first, so a later addition wins. After
// addTools(s) and then addTool(x), x replaces a tool of the same name from s. This also means that
// s runs now and not at the first listing.
void ServerHandler::addTool(ToolDef tool) {
  // The key is copied before `tool` is moved from on the next line.
  std::string name = tool.name;
  auto def = std::make_shared<const ToolDef>(std::move(tool));
  std::lock_guard lock(toolsMu_);
  makeTools();  // the order of additions stays the order of effect
  tools_.insert_or_assign(std::move(name), std::move(def));
}

// Only stores the function. It runs later in makeTools(), on whichever thread first needs the
// table, so whatever it captures must live until then.
void ServerHandler::addTools(std::function<std::vector<ToolDef>()> make) {
  std::lock_guard lock(toolsMu_);
  toolSources_.push_back(std::move(make));
}

// Runs each stored source once, in the order of registration, with later tools replacing earlier
// ones of the same name. A source runs while toolsMu_ is held, and that mutex is not recursive, so
// it must not call back into addTool(), addTools() or anything that lists or looks up tools.
void ServerHandler::makeTools() const {
  if (toolSources_.empty()) return;
  auto sources = std::move(toolSources_);
  // The emptiness test above is what keeps a source from running twice, so the member is left
  // empty before the first source is called.
  toolSources_.clear();
  for (auto& make : sources) {
    for (ToolDef& tool : make()) {
      std::string name = tool.name;
      tools_.insert_or_assign(std::move(name), std::make_shared<const ToolDef>(std::move(tool)));
    }
  }
}

void ServerHandler::log(Level level, std::string_view msg,
                        std::initializer_list<support::Attr> attrs) const {
  if (logger_) logger_->log(level, msg, attrs);
}

// Empty until an initialize request succeeds. Requests served per request do not set it, since
// each names its own revision.
std::string ServerHandler::negotiatedRevision() const {
  std::lock_guard lock(sessionMu_);
  return negotiated_;
}

support::Task<std::optional<Result<json::Value>>> ServerHandler::handle(Call& call) {
  // Everything that needs no waiting is done by plan(); only a tool call and
  // a subscription are awaited here, so a call holds one small frame.
  std::unique_ptr<Request> perRequest;
  // The step may point into the call's message and the tool table, so both must outlive the awaits
  // below.
  Step step = plan(call, perRequest);
  Result<json::Value> out = json::Value();
  if (step.tool != nullptr) {
    ToolResult outcome;
    // Handlers report failures as results; should one throw all the same, the
    // agent gets an error result rather than the process going down.
    try {
      outcome = co_await step.tool->handler(call.context(), *step.params);
    } catch (const std::exception& e) {
      outcome = ToolResult::error(
          fmt::format("internal error in tool {}: {}", quote(step.tool->name), e.what()));
    } catch (...) {
      outcome = ToolResult::error(fmt::format("internal error in tool {}", quote(step.tool->name)));
    }
    // The answer comes back as raw JSON that already carries any per-request fields, which is why
    // raw values are passed over further down.
    out = toolAnswer(std::move(outcome), perRequest.get());
  } else if (step.listen) {
    out = co_await listen(call, *step.params);
  } else {
    // A step with neither a tool nor a subscription comes from Step::done(), which fills `answer`;
    // the dereference relies on that.
    out = std::move(*step.answer);
  }
  // Notifications are never answered, whatever became of them.
  if (!call.message().isRequest()) co_return std::nullopt;
  // Errors get no extra fields, and raw results cannot take any more.
  if (perRequest && out && !out->isRaw()) addResultFields(*out, *perRequest);
  co_return out;
}

// The order matters: mode first, then the checks for that mode, then the release, then the method
// itself. A non-null `perRequest` is how the later steps know the mode. Notifications pass neither
// the metadata checks nor the gate.
ServerHandler::Step ServerHandler::plan(Call& call, std::unique_ptr<Request>& perRequest) {
  const Message& msg = call.message();
  Step step;

  // A request that names a per-request revision in its metadata carries its
  // own client parameters and skips the handshake.
  const json::Value* meta = nullptr;
  if (msg.isRequest() && msg.params && msg.params->isObject()) {
    meta = msg.params->find("_meta");
    if (meta != nullptr && meta->isObject()) {
      const json::Value* v = meta->find(kMetaVersion);
      // Revisions are dates written year first, so comparing text compares time. "2025-11-25" is
      // smaller and leaves the request in handshake mode. "2027-01-01" is larger, so it enters
      // per-request mode and is then refused below as unsupported, with the list of revisions that
      // would work.
      if (v != nullptr && v->isString() && v->asString() >= kPerRequestRevision) {
        perRequest = std::make_unique<Request>();
        perRequest->perRequest = true;
        perRequest->revision = v->asString();
      }
    }
  }

  if (perRequest) {
    Request& req = *perRequest;
    // Capabilities must be an object whose known members have the types the
    // revision gives them (unknown members are the client's business); client
    // information, when present and not null, an object whose known members
    // are texts (name, version, ...); neither name nor version is required.
    const json::Value* caps = meta->find(kMetaCapabilities);
    // `meta` cannot be null here, because `perRequest` is only set after it was found to be an
    // object. A result from checkValue() that tests true means a fault.
    if (caps == nullptr || !caps->isObject() ||
        params::checkValue(*caps, Kind::kObject, params::clientCapabilities(), kMetaCapabilities)) {
      return Step::done(
          std::unexpected(rpcError(kInvalidParams, fmt::format("missing or invalid _meta field {}",
                                                               quote(kMetaCapabilities)))));
    }
    req.capabilities = *caps;
    if (const json::Value* info = meta->find(kMetaClientInfo); info != nullptr && !info->isNull()) {
      if (!info->isObject() ||
          params::checkValue(*info, Kind::kObject, params::implementation(), kMetaClientInfo)) {
        return Step::done(std::unexpected(rpcError(
            kInvalidParams, fmt::format("invalid _meta field {}", quote(kMetaClientInfo)))));
      }
      req.clientInfo = *info;
    }
    // A log level that is not a string is ignored, unlike the two fields above, whose faults end
    // the request.
    if (const json::Value* level = meta->find(kMetaLogLevel);
        level != nullptr && level->isString()) {
      req.logLevel = level->asString();
    }
    // Comes after the metadata checks, so a request with both bad capabilities and an unknown
    // revision gets the invalid params error.
    if (!isSupported(req.revision)) {
      json::Value data = json::Value::object();
      data.set("supported", supportedList());
      data.set("requested", req.revision);
      return Step::done(std::unexpected(
          rpcError(kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data))));
    }
    // Only requests get here, so the notification names in the list match only when they were sent
    // with an id.
    if (contains(kRemovedMethods, msg.method)) {
      log(Level::kError, "method removed in the new protocol", {{"method", msg.method}});
      return Step::done(std::unexpected(
          rpcError(kMethodNotFound,
                   fmt::format("{} is not supported in the new protocol", quote(msg.method)))));
    }
    // The lock lasts to the end of this branch and must be gone before run(), since discover()
    // takes the same mutex.
    std::lock_guard lock(sessionMu_);
    // The first per-request message fills this in and later ones leave it alone; only discover()
    // overwrites it. Once set, it also satisfies the gate for requests without metadata and makes
    // a later initialize a duplicate.
    if (!client_) client_ = ClientParams{req.revision, req.capabilities, req.clientInfo};
  } else if (msg.isRequest()) {
    // Discovery is refused before the gate, so a client that has not shaken
    // hands learns the revision it needs.
    if (msg.method == "server/discover")
      return Step::done(std::unexpected(onlyPerRequest(msg.method)));
    // An unknown method sent too early also stops here, so the client hears about initialization
    // and not about a missing method.
    if (!contains(kUngatedMethods, msg.method)) {
      bool initialized = false;
      {
        // Locked just for the read, so that the logger is not called with the mutex held.
        std::lock_guard lock(sessionMu_);
        initialized = client_.has_value();
      }
      if (!initialized) {
        log(Level::kError, "method invalid during initialization", {{"method", msg.method}});
        return Step::done(support::fail(
            fmt::format("method {} is invalid during session initialization", quote(msg.method))));
      }
    }
    // Checked after the gate, unlike discovery: a client that has not initialized gets the
    // initialization error first.
    if (msg.method == "subscriptions/listen") {
      return Step::done(std::unexpected(onlyPerRequest(msg.method)));
    }
  }

  // "initialize" and notifications finish before the next message starts;
  // every other request lets it start now.
  if (msg.isRequest() && msg.method != "initialize") call.release();

  // An initialize request arrives here unreleased, so client_ is set before the next message
  // reaches the gate.
  return run(call, perRequest.get());
}

// The checks run from general to specific: known name, right kind, params present, params not
// null, params of the right shape. The cases below can therefore trust the types of the members
// that are present, but must still expect members to be missing.
ServerHandler::Step ServerHandler::run(Call& call, const Request* perRequest) {
  const Message& msg = call.message();
  const Method* method = findMethod(msg.method);
  if (method == nullptr) {
    // This value is never sent; handle() drops whatever a notification comes to.
    if (!msg.isRequest()) return Step::done(json::Value());
    return Step::done(std::unexpected(methodNotFound(msg.method)));
  }
  if (!method->request && msg.isRequest()) {
    return Step::done(std::unexpected(coded(
        kInvalidRequest, fmt::format("invalid request: unexpected id for {}", quote(msg.method)))));
  }
  // A request method sent without an id has no effect at all: "tools/call" runs no tool and
  // "initialize" records no client.
  if (method->request && !msg.isRequest()) return Step::done(json::Value());

  constexpr std::string_view kMissingParams = "missing required \"params\"";
  // Absent params and an explicit null are separate cases with differently worded errors. This one
  // must come first, since the next dereferences msg.params.
  if (method->paramsRequired && !msg.params) {
    return Step::done(std::unexpected(
        coded(kInvalidRequest, fmt::format("invalid request: {}", kMissingParams))));
  }
  if (method->paramsRequired && msg.params->isNull()) {
    if (method->op == Op::kInitialize) {
      return Step::done(
          support::fail(fmt::format("handling '{}': {}", msg.method, kMissingParams)));
    }
    Error inner = coded(kInvalidRequest, fmt::format("invalid request: {}", kMissingParams));
    // The outer text names the method, and `inner` goes along as the cause, so its code can still
    // be found along the chain.
    return Step::done(std::unexpected(
        Error(fmt::format("handling '{}': {}", msg.method, inner.message()), inner)));
  }
  // Refers either to the message or to the static null, never to a local, because the steps for
  // tools and subscriptions keep pointers derived from it.
  const json::Value& params = msg.params ? *msg.params : kNull;
  if (auto fault = params::check(params, method->shape)) {
    Error inner = coded(kInvalidParams, fmt::format("invalid params: {}", *fault));
    return Step::done(std::unexpected(
        Error(fmt::format("handling '{}': {}", msg.method, inner.message()), inner)));
  }

  switch (method->op) {
    case Op::kInitialize:
      return Step::done(initialize(params));
    case Op::kPing:
      return Step::done(json::Value::object());
    case Op::kListTools:
      return Step::done(listTools(params));
    case Op::kCallTool:
      // Gives a step without an answer when the tool exists; handle() then runs it.
      return toolStep(params);
    case Op::kSetLevel:
      return Step::done(setLevel(params));
    case Op::kListPrompts:
      return Step::done(emptyList("prompts"));
    case Op::kListResources:
      return Step::done(emptyList("resources"));
    case Op::kListResourceTemplates:
      return Step::done(emptyList("resourceTemplates"));
    // No prompts are offered, so whatever name is asked for is unknown. Reading a resource below
    // ends the same way, with the URI echoed in the error data.
    case Op::kGetPrompt:
      return Step::done(std::unexpected(rpcError(
          kInvalidParams, fmt::format("unknown prompt {}", quote(stringMember(params, "name"))))));
    case Op::kReadResource: {
      json::Value data = json::Value::object();
      data.set("uri", stringMember(params, "uri"));
      return Step::done(
          std::unexpected(rpcError(kInvalidParams, "Resource not found", std::move(data))));
    }
    case Op::kSubscribe:
      return Step::done(std::unexpected(methodNotFound(msg.method)));
    // A malformed request is told what it lacks; a well-formed one learns that completion is not
    // offered. An empty "argument.name" counts as missing.
    case Op::kComplete: {
      const json::Value* ref = params.find("ref");
      if (ref == nullptr || ref->isNull()) {
        return Step::done(
            std::unexpected(coded(kInvalidParams, "invalid params: missing required 'ref' field")));
      }
      const json::Value* argument = params.find("argument");
      if (argument == nullptr || stringMember(*argument, "name").empty()) {
        return Step::done(std::unexpected(
            coded(kInvalidParams, "invalid params: missing required 'argument.name' field")));
      }
      return Step::done(std::unexpected(methodNotFound(msg.method)));
    }
    case Op::kDiscover:
      // plan() turns discovery away outside per-request mode, so requests coming through it have a
      // non-null `perRequest`.
      return Step::done(discover(perRequest != nullptr ? *perRequest : Request{}));
    case Op::kListen: {
      Step step;
      step.listen = true;
      step.params = &params;
      return step;
    }
    case Op::kInitialized:
      initialized();
      return Step::done(json::Value());
    case Op::kIgnore:
      return Step::done(json::Value());
  }
  // Each Op has a case that returns, so this is reached only by a value outside the enum.
  return Step::done(json::Value());
}

// Picks the revision and records the client. Asking for "2025-06-18" gets "2025-06-18"; asking for
// "2026-07-28", for an unknown revision or for none gets "2025-11-25".
Result<json::Value> ServerHandler::initialize(const json::Value& params) {
  std::string requested = stringMember(params, "protocolVersion");
  // A revision served per request would need no handshake; such a client is
  // answered with the newest revision that has one.
  std::string chosen = isSupported(requested) && requested < kPerRequestRevision
                           ? requested
                           : std::string(kFallbackRevision);
  // Decided under the lock and reported after it. A duplicate changes neither the recorded client
  // nor the negotiated revision.
  bool duplicate = false;
  {
    std::lock_guard lock(sessionMu_);
    if (client_) {
      duplicate = true;
    } else {
      const json::Value* caps = params.find("capabilities");
      const json::Value* info = params.find("clientInfo");
      // Keeps the revision the client asked for, not the one chosen, because toolAnswer() needs to
      // know whether it asked for a per-request one.
      client_ = ClientParams{
          requested, caps != nullptr && caps->isObject() ? *caps : json::Value::object(),
          info != nullptr && info->isObject() ? std::optional<json::Value>(*info) : std::nullopt};
      negotiated_ = chosen;
    }
  }
  if (duplicate) {
    log(Level::kError, "duplicate initialize request");
    return support::fail(fmt::format("duplicate {} received", quote("initialize")));
  }
  json::Value result = json::Value::object();
  result.set("capabilities", capabilitiesObject());
  result.set("instructions", instructions_);
  result.set("protocolVersion", chosen);
  result.set("serverInfo", identityObject());
  return result;
}

// Only tracks and logs the notification; the gate in plan() depends on client_ alone. One that
// comes too early does not set initializedSeen_, so the next one after initialize still counts as
// the first.
void ServerHandler::initialized() {
  enum { kEarly, kFirst, kAgain } state;
  {
    std::lock_guard lock(sessionMu_);
    if (!client_) {
      state = kEarly;
    } else if (initializedSeen_) {
      state = kAgain;
    } else {
      initializedSeen_ = true;
      state = kFirst;
    }
  }
  switch (state) {
    case kEarly:
      log(Level::kError, "initialized before initialize");
      break;
    case kFirst:
      log(Level::kInfo, "session initialized");
      break;
    case kAgain:
      log(Level::kError, "duplicate initialized notification");
      break;
  }
}

// Accepted before the handshake, but refused by plan() for per-request clients, who send a level
// with each request.
Result<json::Value> ServerHandler::setLevel(const json::Value& params) {
  std::string level = stringMember(params, "level");
  {
    std::lock_guard lock(sessionMu_);
    clientLogLevel_ = level;
  }
  log(Level::kInfo, "client log level set", {{"level", level}});
  return json::Value::object();
}

// Pages by name: the cursor encodes the last name sent, and the next page starts strictly after
// it, even if that tool is no longer in the table. With 2500 tools the pages hold 1000, 1000 and
// 500 entries, and the last has no "nextCursor".
Result<json::Value> ServerHandler::listTools(const json::Value& params) const {
  std::string cursor = stringMember(params, "cursor");
  std::optional<std::string> after;
  if (!cursor.empty()) {
    // An empty cursor means the first page, while one that cannot be decoded is an error and does
    // not restart the list.
    after = params::decodeCursor(cursor);
    if (!after) return std::unexpected(standardError(kInvalidParams));
  }

  json::Value list = json::Value::array();
  std::string last;
  bool more = false;
  {
    // Held while the whole page is built, since makeTools() may change the map and the loop walks
    // it by iterator.
    std::lock_guard lock(toolsMu_);
    makeTools();
    auto it = after ? tools_.upper_bound(*after) : tools_.begin();
    std::size_t count = 0;
    for (; it != tools_.end() && count < kPageSize; ++it, ++count) {
      const ToolDef& def = *it->second;
      json::Value entry = json::Value::object();
      entry.set("name", def.name);
      entry.set("description", def.description);
      // A client rejects a tool without a schema; the least one can say is
      // that the arguments form an object.
      json::Value schema = def.inputSchema;
      if (schema.isNull()) {
        schema = json::Value::object();
        schema.set("type", "object");
      }
      entry.set("inputSchema", std::move(schema));
      if (def.readOnly) {
        json::Value hints = json::Value::object();
        hints.set("idempotentHint", false);
        hints.set("readOnlyHint", true);
        entry.set("annotations", std::move(hints));
      }
      list.push(std::move(entry));
      last = it->first;
    }
    // Tells a full page from the end of the table: with exactly 1000 tools the iterator is at the
    // end, so no cursor is sent. `last` is empty only when the page is, and then this is false.
    more = it != tools_.end();
  }

  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  if (more) result.set("nextCursor", params::encodeCursor(last));
  result.set("tools", std::move(list));
  return result;
}

ServerHandler::Step ServerHandler::toolStep(const json::Value& params) const {
  const json::Value* nameValue = params.find("name");
  // A view into the params, looked up without building a string because the map's comparator is
  // transparent. A missing name becomes an empty one and is normally reported as unknown.
  const std::string_view name = nameValue != nullptr && nameValue->isString()
                                    ? std::string_view(nameValue->asString())
                                    : std::string_view();
  const ToolDef* tool = nullptr;
  {
    std::lock_guard lock(toolsMu_);
    makeTools();
    auto it = tools_.find(name);
    // A plain pointer that shares no ownership and is used after the lock is gone, while the tool
    // runs. It stays valid only as long as the entry is not replaced, hence the rule that tools
    // are added before handling begins.
    if (it != tools_.end()) tool = it->second.get();
  }
  if (tool == nullptr) {
    return Step::done(
        std::unexpected(rpcError(kInvalidParams, fmt::format("unknown tool {}", quote(name)))));
  }
  Step step;
  step.tool = tool;
  const json::Value* arguments = params.find("arguments");
  // A handler sees JSON null both when "arguments" is absent and when it is null, so it never gets
  // a null pointer.
  step.params = arguments != nullptr ? arguments : &kNull;
  return step;
}

// The tool result is encoded on its own so that < > & inside its texts are
// escaped; the channel copies it into the response unchanged.
Result<json::Value> ServerHandler::toolAnswer(ToolResult outcome, const Request* perRequest) const {
  // Built as a value tree so that addResultFields() can still add to it. That has to happen before
  // the encoding, since handle() leaves raw results alone.
  if (perRequest != nullptr) {
    json::Value content = json::Value::array();
    for (std::string& text : outcome.texts) {
      json::Value item = json::Value::object();
      item.set("type", "text");
      item.set("text", std::move(text));
      content.push(std::move(item));
    }
    json::Value result = json::Value::object();
    result.set("content", std::move(content));
    if (outcome.isError) result.set("isError", true);
    addResultFields(result, *perRequest);
    return json::Value(json::RawJson{json::write(result, json::Escape::kHtmlSafe)});
  }
  // A client that asked for a per-request revision at the handshake (and was
  // answered with an older one) still reads tool results that way.
  bool newer = false;
  {
    std::lock_guard lock(sessionMu_);
    newer = client_ && client_->revision >= kPerRequestRevision;
  }
  // The same text as the value tree of the branch above would write, with
  // its members in the same order, written straight out.
  // Room, too, for the answer around it, which the channel then writes in
  // front of it in place (see protocol/channel.cpp).
  std::size_t size = 64 + kAnswerRoom;
  for (const std::string& text : outcome.texts) size += text.size() + 32;
  std::string out;
  out.reserve(size);
  out += R"({"content":[)";
  for (std::size_t i = 0; i < outcome.texts.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"type":"text","text":)";
    json::writeString(out, outcome.texts[i], json::Escape::kHtmlSafe);
    out += '}';
  }
  out += ']';
  if (outcome.isError) out += R"(,"isError":true)";
  if (newer) out += R"(,"resultType":"complete")";
  out += '}';
  return json::Value(json::RawJson{std::move(out)});
}

// Replaces whatever client was recorded, where plan() only fills an empty slot. The per-request
// fields are added later, in handle().
Result<json::Value> ServerHandler::discover(const Request& req) {
  {
    std::lock_guard lock(sessionMu_);
    client_ = ClientParams{req.revision, req.capabilities, req.clientInfo};
  }
  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  result.set("supportedVersions", supportedList());
  result.set("capabilities", capabilitiesObject());
  result.set("instructions", instructions_);
  return result;
}

// The subscription is acknowledged at once, naming the notification kinds it
// honours: only the tool list's, the one change this server advertises. Since
// nothing it offers ever changes, no notification follows: the request stays
// open (already released, so other requests go on) until the client cancels it
// or the session ends, and is then answered with the subscription's closing
// result, which names the subscription like the acknowledgement did.
support::Task<Result<json::Value>> ServerHandler::listen(Call& call, const json::Value& params) {
  // Stays an empty object when the client did not ask for tool list changes with a true value; the
  // acknowledgement is sent all the same.
  json::Value honoured = json::Value::object();
  if (const json::Value* wanted = params.find("notifications"); wanted != nullptr) {
    if (const json::Value* tools = wanted->find("toolsListChanged");
        tools != nullptr && tools->isBool() && tools->asBool()) {
      honoured.set("toolsListChanged", true);
    }
  }
  // Used once before the wait and once after it, so the call must live as long as the coroutine.
  // The id is there because run() lets no subscription through without one.
  auto named = [&] {
    json::Value meta = json::Value::object();
    meta.set(std::string(kMetaSubscriptionId), call.message().id->toJson());
    json::Value v = json::Value::object();
    v.set("_meta", std::move(meta));
    return v;
  };
  json::Value ack = named();
  ack.set("notifications", std::move(honoured));
  // Sent before the wait, so the client has the acknowledgement while the request is still open.
  call.notify("notifications/subscriptions/acknowledged", std::move(ack));
  co_await support::whenDone(call.context());
  // Already holds a "_meta", so handle() adds the server information beside the subscription id
  // instead of creating a second object.
  co_return named();
}

json::Value ServerHandler::identityObject() const {
  json::Value id = json::Value::object();
  id.set("name", identity_.name);
  id.set("title", identity_.title);
  id.set("description", identity_.description);
  id.set("version", identity_.version);
  return id;
}

json::Value ServerHandler::capabilitiesObject() const {
  json::Value tools = json::Value::object();
  tools.set("listChanged", true);
  json::Value caps = json::Value::object();
  caps.set("logging", json::Value::object());
  caps.set("tools", std::move(tools));
  return caps;
}

void ServerHandler::addResultFields(json::Value& result, const Request& req) const {
  if (req.perRequest) addPerRequestFields(result, identityObject());
}

// Anything that is not an object, or is empty, is left as it is. "resultType" is overwritten if
// present, whereas server information already in "_meta" is kept.
void addPerRequestFields(json::Value& result, const json::Value& serverInfo) {
  if (!result.isObject() || result.asObject().empty()) return;
  result.set("resultType", "complete");
  // Only the nested value is changed inside the loop, so the member list being walked stays
  // intact. A "_meta" that is not an object is left untouched.
  for (json::Member& member : result.asObject()) {
    if (member.first != "_meta") continue;
    if (member.second.isObject() && member.second.find(kMetaServerInfo) == nullptr) {
      member.second.set(std::string(kMetaServerInfo), serverInfo);
    }
    return;
  }
  // Reached only when there was no "_meta". Adding a member changes the list itself, so it waits
  // until the loop is over.
  json::Value meta = json::Value::object();
  meta.set(std::string(kMetaServerInfo), serverInfo);
  result.set("_meta", std::move(meta));
}

}  // namespace lorwick::protocol
