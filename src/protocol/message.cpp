/*
 * Turns ids and errors into the JSON and text used in JSON-RPC answers. The two functions that
 * build errors attach the code as a typed payload, and errorObject later searches the error for
 * that payload, so a caller can wrap an error in more text without losing its code.
 */
#include "protocol/message.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace lorwick::protocol {

json::Value Id::toJson() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return json::Value(*i);
  return json::Value(std::get<std::string>(v));
}

// The integer 7 and the text "7" both give 7 here, so this form cannot tell ids apart; compare or
// hash the Id itself for that.
std::string Id::text() const {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

std::size_t IdHash::operator()(const Id& id) const {
  // The integer 7 and the text "7" are different ids, so the kind is mixed in.
  if (const auto* i = std::get_if<std::int64_t>(&id.v)) return std::hash<std::int64_t>{}(*i);
  return std::hash<std::string>{}(std::get<std::string>(id.v)) ^ 0x9e3779b97f4a7c15ULL;
}

Error rpcError(std::int64_t code, std::string message, std::optional<json::Value> data) {
  return Error::typed(std::move(message), RpcCode{code, std::move(data)});
}

Error standardError(std::int64_t code) {
  const char* text = nullptr;
  switch (code) {
    case kParseError:
      text = "parse error";
      break;
    case kInvalidRequest:
      text = "invalid request";
      break;
    case kMethodNotFound:
      text = "method not found";
      break;
    case kInvalidParams:
      text = "invalid params";
      break;
    case kInternalError:
      text = "internal error";
      break;
    case kServerClosing:
      text = "server is closing";
      break;
    case kUnsupportedProtocolVersion:
      text = "unsupported protocol version";
      break;
    default:
      // A code without a case still gives an error with a text: 5 becomes "JSON-RPC error 5".
      return rpcError(code, fmt::format("JSON-RPC error {}", code));
  }
  return rpcError(code, text);
}

json::Value errorObject(const Error& e) {
  const RpcCode* rpc = e.find<RpcCode>();
  json::Value obj = json::Value::object();
  obj.set("code", json::Value(rpc != nullptr ? rpc->code : std::int64_t{0}));
  obj.set("message", json::Value(e.message()));
  // Data that holds JSON null is still written; the member is left out when there is no data at
  // all.
  if (rpc != nullptr && rpc->data) obj.set("data", *rpc->data);
  return obj;
}

}  // namespace lorwick::protocol
