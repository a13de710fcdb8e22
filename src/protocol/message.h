// JSON-RPC 2.0 message types shared by the transports, the dispatcher and the
// protocol service: request ids, incoming messages, and errors that carry a
// JSON-RPC code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/error.h"
#include "support/json.h"

namespace lorwick::protocol {

namespace json = support::json;
using support::Error;

// A request id: an integer (a JSON number, fraction dropped) or a text.
struct Id {
  std::variant<std::int64_t, std::string> v;

  bool isInt() const { return std::holds_alternative<std::int64_t>(v); }
  json::Value toJson() const;
  // The id as %v prints it: the integer in decimal, or the text unchanged.
  std::string text() const;
  friend bool operator==(const Id&, const Id&) = default;
};

struct IdHash {
  std::size_t operator()(const Id& id) const;
};

// An incoming request (with id) or notification (without).
struct Message {
  std::optional<Id> id;
  std::string method;
  // Absent when the message had no "params" member; present (possibly JSON
  // null) otherwise.
  std::optional<json::Value> params;

  bool isRequest() const { return id.has_value(); }
};

// Standard JSON-RPC codes.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kServerClosing = -32004;
inline constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

// The payload of an error that answers with a JSON-RPC code (and optional
// "data"). The answer's code is the first RpcCode along the error chain, 0
// when there is none; its message is the outermost error's full text.
struct RpcCode {
  std::int64_t code = 0;
  std::optional<json::Value> data;
};

// An error with a code, e.g. rpcError(kMethodNotFound, "method not found: \"x\"").
Error rpcError(std::int64_t code, std::string message,
               std::optional<json::Value> data = std::nullopt);
// The standard error of a code with its standard text ("invalid request", ...),
// meant to be wrapped: Error("invalid request: unexpected id ...", standard(kInvalidRequest)).
Error standardError(std::int64_t code);

// The "error" object of a response for `e`: {"code","message"[,"data"]}.
json::Value errorObject(const Error& e);

}  // namespace lorwick::protocol
