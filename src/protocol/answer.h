// The answer encoder: the text of every line this program sends, a response
// ({"jsonrpc":"2.0","id":...,"result" or "error":...}), a batch's responses
// together, and a notification. Compact JSON, "<", ">" and "&" left as they
// are (a result encoded on its own beforehand, a json::RawJson, is copied
// unchanged, so a tool result keeps its own escaping). No line break: adding
// one is the transport's business.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "support/error.h"
#include "support/json.h"

namespace lorwick::protocol {

// The response to request `id`: its result, or its error as errorObject()
// writes it. The text keeps room for a line feed after it.
std::string encodeAnswer(const Id& id, support::Result<json::Value>&& outcome);

// A batch's responses as one JSON array, in the order given.
std::string encodeBatch(std::span<const std::optional<std::string>> answers);

// {"jsonrpc":"2.0","method":...,"params":...}
std::string encodeNotification(std::string_view method, json::Value params);

}  // namespace lorwick::protocol
