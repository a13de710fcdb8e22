// What the parts of the protocol service share (server_handler.cpp,
// handshake.cpp, server_tools.cpp): the metadata keys, the revision list's
// helpers, the coded errors, and the record of what the dispatch learned about
// one request. Not for use outside the service.
//
// Thread safety: constants and pure functions.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "protocol/server_handler.h"
#include "support/json.h"

namespace lorwick::protocol {

inline constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

inline bool isSupported(std::string_view revision) {
  return contains(kSupportedRevisions, revision);
}

// The text member `key` of `obj`, or "" when it is absent or not a text.
inline std::string stringMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

// An error whose text starts with the standard text of `code`, which the
// answer encoder then finds along the chain.
inline Error coded(std::int64_t code, std::string text) {
  return Error(std::move(text), standardError(code));
}

// The value of an absent member.
inline const json::Value kNull;

// What the dispatch learned about a request served per request on its way
// in: the metadata it carried.
struct ServerHandler::Request {
  std::string revision;
  json::Value capabilities;
  std::optional<json::Value> clientInfo;
  // Recorded for this request only; nothing the server sends depends on it.
  std::optional<std::string> logLevel;
};

}  // namespace lorwick::protocol
