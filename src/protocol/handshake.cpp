// The handshake and per-request mode of the protocol service: "initialize"
// and the revision it answers with, "notifications/initialized",
// "logging/setLevel", the checks of a request that carries its own client
// parameters, "server/discover", and the server's identity, capabilities and
// result additions.
#include <utility>

#include <fmt/core.h>

#include "protocol/server_handler.h"
#include "protocol/server_internal.h"
#include "protocol/server_params.h"
#include "support/text.h"

namespace lorwick::protocol {

namespace {

using params::Kind;
using support::Level;
using support::quote;
using support::Result;

// Methods that the per-request revisions leave out: the handshake and what
// only makes sense within a connection.
constexpr std::string_view kRemovedMethods[] = {"initialize",
                                                "ping",
                                                "logging/setLevel",
                                                "resources/subscribe",
                                                "resources/unsubscribe",
                                                "notifications/initialized",
                                                "notifications/roots/list_changed"};

// The revisions come out in the order of kSupportedRevisions. Both the refusal in checkPerRequest
// and the answer of discover use this list, so a client is told the same set either way.
json::Value supportedList() {
  json::Value list = json::Value::array();
  for (std::string_view r : kSupportedRevisions) list.push(json::Value(r));
  return list;
}

}  // namespace

// Returns nullopt when the request may go on, otherwise the error to answer with. The order
// decides which error wins: a request with malformed capabilities and an unsupported revision gets
// kInvalidParams. `req` is filled along the way and may be left half filled on an error, while
// `session` changes only once every check has passed.
std::optional<Error> ServerHandler::checkPerRequest(const Message& msg, const json::Value& meta,
                                                    Request& req, SessionState& session) const {
  // Capabilities must be an object whose known members have the types the
  // revision gives them (unknown members are the client's business); client
  // information, when present and not null, an object whose known members
  // are texts (name, version, ...); neither name nor version is required.
  const json::Value* caps = meta.find(kMetaCapabilities);
  if (caps == nullptr || !caps->isObject() ||
      params::checkValue(*caps, Kind::kObject, params::clientCapabilities(), kMetaCapabilities)) {
    return rpcError(kInvalidParams,
                    fmt::format("missing or invalid _meta field {}", quote(kMetaCapabilities)));
  }
  req.capabilities = *caps;
  if (const json::Value* info = meta.find(kMetaClientInfo); info != nullptr && !info->isNull()) {
    if (!info->isObject() ||
        params::checkValue(*info, Kind::kObject, params::implementation(), kMetaClientInfo)) {
      return rpcError(kInvalidParams,
                      fmt::format("invalid _meta field {}", quote(kMetaClientInfo)));
    }
    req.clientInfo = *info;
  }
  // Unlike the two fields above, a log level that is not a text is ignored rather than refused,
  // and req.logLevel keeps the value it had.
  if (const json::Value* level = meta.find(kMetaLogLevel); level != nullptr && level->isString()) {
    req.logLevel = level->asString();
  }
  if (!isSupported(req.revision)) {
    json::Value data = json::Value::object();
    data.set("supported", supportedList());
    data.set("requested", req.revision);
    return rpcError(kUnsupportedProtocolVersion, "unsupported protocol version", std::move(data));
  }
  if (contains(kRemovedMethods, msg.method)) {
    log(Level::kError, "method removed in the new protocol", {{"method", msg.method}});
    return rpcError(kMethodNotFound,
                    fmt::format("{} is not supported in the new protocol", quote(msg.method)));
  }
  // Only the first accepted request records the client; later ones leave the record alone,
  // whatever they carry. discover() replaces it each time.
  if (!session.client)
    session.client = ClientParams{req.revision, req.capabilities, req.clientInfo};
  return std::nullopt;
}

Result<json::Value> ServerHandler::initialize(const json::Value& params,
                                              SessionState& session) const {
  // An unsupported revision is no error here, the client is offered kFallbackRevision instead. The
  // `<` below compares texts, which orders revisions by date because they are written year first
  // with fixed width: "2025-06-18" sorts before anything starting with "2026".
  std::string requested = stringMember(params, "protocolVersion");
  // A revision served per request would need no handshake; such a client is
  // answered with the newest revision that has one.
  std::string chosen = isSupported(requested) && requested < kPerRequestRevision
                           ? requested
                           : std::string(kFallbackRevision);
  // Tested before anything is written, so a refused second handshake leaves the session as it was.
  // checkPerRequest and discover set `client` too, so an initialize after either of them also
  // counts as a duplicate.
  if (session.client) {
    log(Level::kError, "duplicate initialize request");
    return support::fail(fmt::format("duplicate {} received", quote("initialize")));
  }
  const json::Value* caps = params.find("capabilities");
  const json::Value* info = params.find("clientInfo");
  // Malformed members are tolerated here, where checkPerRequest refuses them: capabilities of 5
  // are stored as {}, and a clientInfo that is no object as absent. The revision kept is the one
  // the client asked for; the one it was answered with goes into `negotiated`, and the two differ
  // whenever the fallback was chosen.
  session.client = ClientParams{
      requested, caps != nullptr && caps->isObject() ? *caps : json::Value::object(),
      info != nullptr && info->isObject() ? std::optional<json::Value>(*info) : std::nullopt};
  session.negotiated = chosen;

  json::Value result = json::Value::object();
  result.set("capabilities", capabilitiesObject());
  result.set("instructions", instructions_);
  result.set("protocolVersion", chosen);
  result.set("serverInfo", identityObject());
  return result;
}

// Returns nothing, so a notification out of order is only logged and changes no state.
void ServerHandler::initialized(SessionState& session) const {
  if (!session.client) {
    log(Level::kError, "initialized before initialize");
  } else if (session.initializedSeen) {
    log(Level::kError, "duplicate initialized notification");
  } else {
    session.initializedSeen = true;
    log(Level::kInfo, "session initialized");
  }
}

// The level is stored as sent, without a check against known names, and replaces the one set
// before.
Result<json::Value> ServerHandler::setLevel(const json::Value& params,
                                            SessionState& session) const {
  session.clientLogLevel = stringMember(params, "level");
  log(Level::kInfo, "client log level set", {{"level", session.clientLogLevel}});
  return json::Value::object();
}

// Relies on `req` having its revision and client fields filled in already. It leaves `negotiated`
// untouched, since no handshake takes place.
Result<json::Value> ServerHandler::discover(const Request& req, SessionState& session) const {
  session.client = ClientParams{req.revision, req.capabilities, req.clientInfo};
  json::Value result = json::Value::object();
  result.set("ttlMs", 0);
  result.set("cacheScope", "public");
  result.set("supportedVersions", supportedList());
  result.set("capabilities", capabilitiesObject());
  result.set("instructions", instructions_);
  return result;
}

json::Value ServerHandler::identityObject() const {
  json::Value id = json::Value::object();
  id.set("name", identity_.name);
  id.set("title", identity_.title);
  id.set("description", identity_.description);
  id.set("version", identity_.version);
  return id;
}

// Shared by initialize and discover, so both announce the same abilities. The empty "logging"
// object announces by being present.
json::Value ServerHandler::capabilitiesObject() const {
  json::Value tools = json::Value::object();
  tools.set("listChanged", true);
  json::Value caps = json::Value::object();
  caps.set("logging", json::Value::object());
  caps.set("tools", std::move(tools));
  return caps;
}

void ServerHandler::addResultFields(json::Value& result) const {
  addPerRequestFields(result, identityObject());
}

// A result that is no object, or an empty one such as the {} of setLevel, stays exactly as it is.
void addPerRequestFields(json::Value& result, const json::Value& serverInfo) {
  if (!result.isObject() || result.asObject().empty()) return;
  result.set("resultType", "complete");
  // An existing "_meta" is extended in place: {"a":1} keeps "a" and gains the server info. Server
  // info already there wins over `serverInfo`, and a "_meta" that is no object is left alone.
  for (json::Member& member : result.asObject()) {
    if (member.first != "_meta") continue;
    if (member.second.isObject() && member.second.find(kMetaServerInfo) == nullptr) {
      member.second.set(std::string(kMetaServerInfo), serverInfo);
    }
    // Leaving here keeps the code below from replacing the handler's own "_meta" with a new one.
    return;
  }
  json::Value meta = json::Value::object();
  meta.set(std::string(kMetaServerInfo), serverInfo);
  result.set("_meta", std::move(meta));
}

}  // namespace lorwick::protocol
