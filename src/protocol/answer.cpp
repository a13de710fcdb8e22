/*
 * Turns outcomes into JSON-RPC text. A response is appended piece by piece to one presized string,
 * so its result needs no enclosing value; a notification is first built as a value, then written.
 * A batch only joins responses already encoded.
 */
#include "protocol/answer.h"

#include <utility>

#include "support/text.h"

namespace lorwick::protocol {

std::string encodeAnswer(const Id& id, support::Result<json::Value>&& outcome) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  std::string out;
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters; a text id gets 2 more
  // for its quotes. Escapes can exceed this estimate, and the string then grows.
  const std::size_t idBytes = id.isInt() ? 20 : std::get<std::string>(id.v).size() + 2;
  // The closing brace and a transport's line feed fit in the 16 to spare.
  out.reserve(kHead.size() + idBytes + 16 +
              (outcome && outcome->isRaw() ? outcome->asRaw().text.size() : 64));
  out += kHead;
  if (id.isInt()) {
    support::appendInt(out, std::get<std::int64_t>(id.v));
  } else {
    json::writeString(out, std::get<std::string>(id.v), json::Escape::kPlain);
  }
  if (outcome) {
    out += R"(,"result":)";
    json::writeTo(out, *outcome, json::Escape::kPlain);
  } else {
    out += R"(,"error":)";
    json::writeTo(out, errorObject(outcome.error()), json::Escape::kPlain);
  }
  out.push_back('}');
  return out;
}

// Every slot must hold its response before the call, as each is dereferenced; an empty span gives
// "[]".
std::string encodeBatch(std::span<const std::optional<std::string>> answers) {
  std::string out = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += ',';
    out += *answers[i];
  }
  out += "]";
  return out;
}

std::string encodeNotification(std::string_view method, json::Value params) {
  json::Value msg = json::Value::object();
  msg.set("jsonrpc", json::Value("2.0"));
  msg.set("method", json::Value(std::string(method)));
  msg.set("params", std::move(params));
  return json::write(msg, json::Escape::kPlain);
}

}  // namespace lorwick::protocol
