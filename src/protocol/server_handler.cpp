/*
 * Answers JSON-RPC messages by looking the method up in a table, checking its parameters against a
 * declared record and running the matching operation. handle() is the entry: plan() decides
 * between per-request mode and the handshake gate, run() validates and dispatches, and both return
 * a Step. A Step holds either a finished answer or work to await, which is a tool call or a
 * subscription. State of the session lives in call.session(); the tables here are constant.
 */
#include "protocol/server_handler.h"

#include <exception>
#include <utility>

#include <fmt/core.h>

#include "protocol/server_internal.h"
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

// Requests served before the handshake.
constexpr std::string_view kUngatedMethods[] = {"initialize", "ping", "logging/setLevel",
                                                "resources/subscribe", "resources/unsubscribe"};

// Parameter records.
constexpr Field kMetaOnly[] = {{"_meta", Kind::kObject}};
constexpr Field kListFields[] = {{"_meta", Kind::kObject}, {"cursor", Kind::kString}};
// "arguments" takes any JSON type here, because checking it is the tool's own business.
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
// The nested records are named by the entries that use them, so they have to be declared above
// this one.
constexpr Field kCompleteFields[] = {{"_meta", Kind::kObject},
                                     {"ref", Kind::kObject, kReferenceFields},
                                     {"argument", Kind::kObject, kArgumentFields},
                                     {"context", Kind::kObject, kCompletionContextFields}};
constexpr Field kListenFilterFields[] = {{"toolsListChanged", Kind::kBool},
                                         {"promptsListChanged", Kind::kBool},
                                         {"resourcesListChanged", Kind::kBool},
                                         {"resourceSubscriptions", Kind::kArray}};
constexpr Field kListenFields[] = {{"_meta", Kind::kObject},
                                   {"notifications", Kind::kObject, kListenFilterFields}};
// "requestId" may be a number or a text, so its type is left open here.
constexpr Field kCancelledFields[] = {
    {"_meta", Kind::kObject}, {"requestId", Kind::kAny}, {"reason", Kind::kString}};
constexpr Field kProgressFields[] = {{"_meta", Kind::kObject},
                                     {"progressToken", Kind::kAny},
                                     {"progress", Kind::kNumber},
                                     {"total", Kind::kNumber},
                                     {"message", Kind::kString}};
// Not constexpr like the records above, since two of its shapes come from function calls. kMethods
// refers to it and must stay below it, so that this array is initialized first.
const Field kInitializeFields[] = {{"_meta", Kind::kObject},
                                   {"protocolVersion", Kind::kString},
                                   {"capabilities", Kind::kObject, params::clientCapabilities()},
                                   {"clientInfo", Kind::kObject, params::implementation()}};

// What run() does for a method. Several names may share one value: subscribe and unsubscribe both
// map to kSubscribe, and the notifications that need no action map to kIgnore.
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

struct Method {
  std::string_view name;
  bool request;  // kind: request (true) or notification (false)
  // When true, run() refuses both an absent "params" and a JSON null, with different texts.
  bool paramsRequired;
  Shape shape;
  Op op;
};

// A method that is not served can still have a row: "resources/subscribe" ends as "method not
// found", but only after its parameters have been checked. Adding a method takes a row here and,
// for a new Op, a case in run().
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
    // The dispatcher has already cancelled the request by the time this arrives.
    {"notifications/cancelled", false, false, kCancelledFields, Op::kIgnore},
    {"notifications/roots/list_changed", false, false, kMetaOnly, Op::kIgnore},
    {"notifications/progress", false, true, kProgressFields, Op::kIgnore},
};

// Matches the name exactly, case included. The pointer goes into the static table, so it stays
// valid; nullptr means an unknown method.
const Method* findMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Error methodNotFound(std::string_view method) {
  return coded(kMethodNotFound, fmt::format("method not found: {}", quote(method)));
}

// Has the same code as an unknown method, but the text names the revision from which the method is
// served.
Error onlyPerRequest(std::string_view method) {
  return rpcError(kMethodNotFound, fmt::format("{} is only supported in protocol version >= {}",
                                               quote(method), kPerRequestRevision));
}

// The answer for a list that has no entries: for "prompts" it holds ttlMs 0, cacheScope "public"
// and an empty "prompts" array.
json::Value emptyList(std::string_view member) {
  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  result.set(std::string(member), json::Value::array());
  return result;
}

}  // namespace

ServerHandler::ServerHandler(Identity identity, std::string instructions,
                             std::shared_ptr<support::Logger> logger)
    : identity_(std::move(identity)),
      instructions_(std::move(instructions)),
      logger_(std::move(logger)) {}

// Without a logger the record is dropped, so callers need no check of their own.
void ServerHandler::log(Level level, std::string_view msg,
                        std::initializer_list<support::Attr> attrs) const {
  if (logger_) logger_->log(level, msg, attrs);
}

// Gives nullopt for a notification and otherwise a result or an error. The step's params pointer
// can lead into the call's message, so the call has to outlive this task.
support::Task<std::optional<Result<json::Value>>> ServerHandler::handle(Call& call) {
  // Everything that needs no waiting is done by plan(); only a tool call and
  // a subscription are awaited here, so a call holds one small frame.
  std::unique_ptr<Request> perRequest;
  Step step = plan(call, perRequest);
  Result<json::Value> out = json::Value();
  if (step.tool != nullptr) {
    // Read before the first wait, like all the session state.
    const std::optional<ClientParams>& client = call.session().client;
    // True for a client whose handshake settled on a per-request revision while this request named
    // none in its metadata. Computed before the await, because the session may change while the
    // tool runs.
    const bool marked = !perRequest && client && client->revision >= kPerRequestRevision;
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
    out = toolAnswer(std::move(outcome), perRequest != nullptr, marked);
  } else if (step.listen) {
    out = co_await listen(call, *step.params);
  } else {
    out = std::move(*step.answer);
  }
  // Notifications are never answered, whatever became of them.
  if (!call.message().isRequest()) co_return std::nullopt;
  // Only successful answers in per-request mode get the extra fields; errors and raw values pass
  // through untouched.
  if (perRequest && out && !out->isRaw()) addResultFields(*out);
  co_return out;
}

// Chooses the mode, applies the gate and then hands over to run(). On return perRequest is set if
// the request named a per-request revision, even when it was refused; handle() reads it to shape
// the answer.
ServerHandler::Step ServerHandler::plan(Call& call, std::unique_ptr<Request>& perRequest) {
  const Message& msg = call.message();

  // A request that names a per-request revision in its metadata carries its
  // own client parameters and skips the handshake.
  const json::Value* meta = nullptr;
  if (msg.isRequest() && msg.params && msg.params->isObject()) {
    meta = msg.params->find("_meta");
    if (meta != nullptr && meta->isObject()) {
      const json::Value* v = meta->find(kMetaVersion);
      // Revisions are compared as text. A missing, non-string or earlier version leaves perRequest
      // null, and the message is treated as part of a handshake session.
      if (v != nullptr && v->isString() && v->asString() >= kPerRequestRevision) {
        perRequest = std::make_unique<Request>();
        perRequest->revision = v->asString();
      }
    }
  }

  if (perRequest) {
    // Dereferencing meta is fine here, since perRequest is set only after "_meta" was found to be
    // an object.
    if (auto refused = checkPerRequest(msg, *meta, *perRequest, call.session())) {
      return Step::done(std::unexpected(std::move(*refused)));
    }
  } else if (msg.isRequest()) {
    // Discovery is refused before the gate, so a client that has not shaken
    // hands learns the revision it needs.
    if (msg.method == "server/discover")
      return Step::done(std::unexpected(onlyPerRequest(msg.method)));
    // Until a handshake has filled in session().client, only the listed methods get past this
    // point. Notifications never reach the gate.
    if (!contains(kUngatedMethods, msg.method)) {
      if (!call.session().client) {
        log(Level::kError, "method invalid during initialization", {{"method", msg.method}});
        return Step::done(support::fail(
            fmt::format("method {} is invalid during session initialization", quote(msg.method))));
      }
    }
    // Tested after the gate, unlike discovery: before the handshake the client gets the
    // initialization fault, and after it the text naming the needed revision.
    if (msg.method == "subscriptions/listen") {
      return Step::done(std::unexpected(onlyPerRequest(msg.method)));
    }
  }

  // "initialize" and notifications finish before the next message starts;
  // every other request lets it start now.
  if (msg.isRequest() && msg.method != "initialize") call.release();

  return run(call, perRequest.get());
}

// The checks run in a fixed order: known method, request or notification, presence of params,
// their shape, then the operation. The order decides which fault a client sees when several apply.
// Faults made for a notification are dropped by handle(). perRequest is null in a handshake
// session.
ServerHandler::Step ServerHandler::run(Call& call, const Request* perRequest) {
  const Message& msg = call.message();
  const Method* method = findMethod(msg.method);
  if (method == nullptr) {
    // The null value is only a placeholder, as handle() sends nothing for a notification.
    if (!msg.isRequest()) return Step::done(json::Value());
    return Step::done(std::unexpected(methodNotFound(msg.method)));
  }
  if (!method->request && msg.isRequest()) {
    return Step::done(std::unexpected(coded(
        kInvalidRequest, fmt::format("invalid request: unexpected id for {}", quote(msg.method)))));
  }
  // A request method sent without an id is not carried out at all, so a "tools/call" notification
  // runs no tool.
  if (method->request && !msg.isRequest()) return Step::done(json::Value());

  constexpr std::string_view kMissingParams = "missing required \"params\"";
  if (method->paramsRequired && !msg.params) {
    return Step::done(std::unexpected(
        coded(kInvalidRequest, fmt::format("invalid request: {}", kMissingParams))));
  }
  // Absent and null params are worded differently. For "tools/call", leaving them out gives:
  // invalid request: missing required "params". Sending null puts "handling 'tools/call': " in
  // front of that. For "initialize", null gives: handling 'initialize': missing required "params".
  // The dereference relies on the check above having returned for absent params.
  if (method->paramsRequired && msg.params->isNull()) {
    if (method->op == Op::kInitialize) {
      return Step::done(
          support::fail(fmt::format("handling '{}': {}", msg.method, kMissingParams)));
    }
    Error inner = coded(kInvalidRequest, fmt::format("invalid request: {}", kMissingParams));
    return Step::done(std::unexpected(
        Error(fmt::format("handling '{}': {}", msg.method, inner.message()), inner)));
  }
  // Absent optional params are read as JSON null from here on, so the check and the operations
  // always have a value to look at.
  const json::Value& params = msg.params ? *msg.params : kNull;
  if (auto fault = params::check(params, method->shape)) {
    Error inner = coded(kInvalidParams, fmt::format("invalid params: {}", *fault));
    return Step::done(std::unexpected(
        Error(fmt::format("handling '{}': {}", msg.method, inner.message()), inner)));
  }

  switch (method->op) {
    case Op::kInitialize:
      return Step::done(initialize(params, call.session()));
    case Op::kPing:
      return Step::done(json::Value::object());
    case Op::kListTools:
      return Step::done(listTools(params));
    case Op::kCallTool:
      // The only case that can yield a tool to await; handle() runs it.
      return toolStep(params);
    case Op::kSetLevel:
      return Step::done(setLevel(params, call.session()));
    case Op::kListPrompts:
      return Step::done(emptyList("prompts"));
    case Op::kListResources:
      return Step::done(emptyList("resources"));
    case Op::kListResourceTemplates:
      return Step::done(emptyList("resourceTemplates"));
    // The prompt list is always empty, so every name is unknown.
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
    // The required fields are checked before the refusal, so an incomplete request is told what it
    // lacks and a complete one gets "method not found".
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
      // plan() lets a discovery request through only with perRequest set, so the empty Request
      // merely guards the dereference.
      return Step::done(discover(perRequest != nullptr ? *perRequest : Request{}, call.session()));
    case Op::kListen: {
      Step step;
      step.listen = true;
      // Points to the params instead of copying them; "subscriptions/listen" requires params, so
      // this is the message's own value.
      step.params = &params;
      return step;
    }
    case Op::kInitialized:
      initialized(call.session());
      return Step::done(json::Value());
    case Op::kIgnore:
      return Step::done(json::Value());
  }
  // Every Op returns above; this line gives the function a value on the path after the switch.
  return Step::done(json::Value());
}

}  // namespace lorwick::protocol
