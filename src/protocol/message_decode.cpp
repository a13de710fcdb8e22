#include "protocol/message_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>

#include "support/text.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::fail;
using support::Result;

Error unmarshalError(Error cause) {
  std::string text = "unmarshaling jsonrpc message: " + cause.message();
  return Error(std::move(text), std::move(cause));
}

Error typeMismatch(std::string_view member, const json::Value& v,
                   std::string_view want = "string") {
  return unmarshalError(Error(fmt::format("json: cannot unmarshal {} into \"{}\" of type {}",
                                          json::typeName(v.type()), member, want)));
}

// An "error" member must be null or an error object: a 64-bit integer
// "code", a text "message" and any "data" (each may be absent or null).
std::optional<Error> checkErrorMember(const json::Value* error) {
  if (error == nullptr || error->isNull()) return std::nullopt;
  if (!error->isObject()) return typeMismatch("error", *error, "object");
  if (const json::Value* code = error->find("code"); code != nullptr && !code->isNull()) {
    if (!code->isNumber()) return typeMismatch("error.code", *code, "int64");
    if (!code->toInt64()) {
      return unmarshalError(
          Error(fmt::format("json: cannot unmarshal number {} into \"error.code\" of type int64",
                            code->asNumber().text)));
    }
  }
  if (const json::Value* message = error->find("message");
      message != nullptr && !message->isNull() && !message->isString()) {
    return typeMismatch("error.message", *message);
  }
  return std::nullopt;
}

}  // namespace

std::string depthError(int maxDepth) {
  return fmt::format("json: exceeded maximum nesting depth of {}", maxDepth);
}

std::optional<std::int64_t> truncateNumber(std::string_view text) {
  // Up to 18 plain digits (what nearly every id is) cannot leave the range.
  if (!text.empty() && text.size() <= 18 && text.front() != '-') {
    std::int64_t v = 0;
    bool plain = true;
    for (char c : text) {
      if (c < '0' || c > '9') {
        plain = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (plain) return v;
  }
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::size_t dot = mantissa.find('.');
  std::string_view intPart = mantissa.substr(0, dot);
  std::string_view fracPart = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);

  // The decimal point's place among the mantissa's digits, moved by the
  // exponent; far beyond 19 digits either way the answer is already known.
  constexpr std::int64_t kFar = 1'000'000;
  std::int64_t point = static_cast<std::int64_t>(intPart.size());
  if (e != std::string_view::npos) {
    std::string_view exp = text.substr(e + 1);
    bool expNegative = !exp.empty() && exp.front() == '-';
    if (!exp.empty() && (exp.front() == '-' || exp.front() == '+')) exp.remove_prefix(1);
    std::int64_t shift = 0;
    for (char c : exp) shift = std::min(kFar, shift * 10 + (c - '0'));
    point += expNegative ? -shift : shift;
  }

  // The digits in order, leading zeros dropped (each moves the point left).
  std::string digits;
  digits.reserve(intPart.size() + fracPart.size());
  for (std::string_view part : {intPart, fracPart}) {
    for (char c : part) {
      if (digits.empty() && c == '0') {
        --point;
        continue;
      }
      digits.push_back(c);
    }
  }
  if (digits.empty() || point <= 0) return 0;  // zero, or no whole part
  if (point > 19) return std::nullopt;         // at least 10^19

  std::uint64_t magnitude = 0;
  for (std::int64_t i = 0; i < point; ++i) {
    auto index = static_cast<std::size_t>(i);
    magnitude = magnitude * 10 +
                static_cast<std::uint64_t>(index < digits.size() ? digits[index] - '0' : 0);
  }
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // of a negative number
  if (magnitude > kMaxMagnitude - (negative ? 0 : 1)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(~magnitude + 1);  // two's complement; exact at -2^63
}

Result<std::optional<Id>> decodeId(const json::Value* id) {
  if (id == nullptr || id->isNull()) return std::optional<Id>();
  if (id->isString()) return std::optional<Id>(Id{id->asString()});
  if (id->isNumber()) {
    // Taken exactly from the number's text, so ids come back as they were
    // sent (a double would round big ones onto a neighbour).
    auto whole = truncateNumber(id->asNumber().text);
    if (!whole) {
      return fail(Error(fmt::format("parse error: invalid ID {}: out of the 64-bit integer range",
                                    id->asNumber().text),
                        standardError(kParseError)));
    }
    return std::optional<Id>(Id{*whole});
  }
  return fail(Error(fmt::format("parse error: invalid ID type {}", json::typeName(id->type())),
                    standardError(kParseError)));
}

Result<std::optional<Message>> decodeMessage(json::Value v) {
  if (!v.isObject()) {
    return fail(unmarshalError(Error(fmt::format(
        "json: cannot unmarshal {} into a JSON-RPC message object", json::typeName(v.type())))));
  }
  const json::Value* tag = v.find("jsonrpc");
  const json::Value* method = v.find("method");
  if (tag != nullptr && !tag->isNull() && !tag->isString())
    return fail(typeMismatch("jsonrpc", *tag));
  if (method != nullptr && !method->isNull() && !method->isString()) {
    return fail(typeMismatch("method", *method));
  }
  if (auto bad = checkErrorMember(v.find("error"))) return fail(*bad);
  std::string_view tagText;
  if (tag != nullptr && tag->isString()) tagText = tag->asString();
  if (tagText != "2.0") {
    return fail(Error(fmt::format("invalid message version tag {}; expected {}",
                                  support::quote(tagText), support::quote("2.0"))));
  }
  auto id = decodeId(v.find("id"));
  if (!id) return fail(id.error());
  if (method != nullptr && method->isString()) {
    Message m;
    m.id = std::move(*id);
    m.method = method->asString();
    // The params may be most of a 16 MiB message: moved, never copied. The
    // reader has already resolved repeated keys, so there is one member.
    for (auto& [key, value] : v.asObject()) {
      if (key == "params") {
        m.params = std::move(value);
        break;
      }
    }
    return std::optional<Message>(std::move(m));
  }
  if (!*id) return fail(standardError(kInvalidRequest));
  return std::optional<Message>();  // a response
}

Result<Incoming> decodeFrame(const Frame& frame, int maxDepth) {
  // The framer measured the frame's nesting as the reader counts it (brackets
  // outside strings), so a frame within the limit never meets the reader's
  // own limit; one beyond it is refused before it is read.
  if (frame.depth > maxDepth) return fail(unmarshalError(Error(depthError(maxDepth))));
  const json::ReadOptions opts{maxDepth};
  Incoming in;
  if (frame.text.empty() || frame.text.front() != '[') {
    auto value = json::parse(frame.text, opts);
    if (!value) return fail(value.error());
    auto m = decodeMessage(std::move(*value));
    if (!m) return fail(m.error());
    if (*m) in.messages.push_back(std::move(**m));
    return in;
  }

  // A batch is read a message at a time, so one whose elements are no
  // messages at all fails at the first without being read whole.
  in.isBatch = true;
  bool any = false;
  std::unordered_set<Id, IdHash> seen;
  auto st = json::forEachElement(frame.text, opts, [&](json::Value item) -> support::Status {
    any = true;
    // Responses are dropped, but their ids still may not repeat.
    std::optional<Id> responseId;
    if (auto rid = decodeId(item.find("id")); rid && *rid) responseId = **rid;
    auto m = decodeMessage(std::move(item));
    if (!m) return fail(m.error());
    std::optional<Id> id = *m ? (*m)->id : responseId;
    if (id && !seen.insert(*id).second) {
      return fail(Error(fmt::format("duplicate message ID {}", support::quote(id->text()))));
    }
    if (*m) in.messages.push_back(std::move(**m));
    return {};
  });
  if (!st) return fail(st.error());
  if (!any) return fail(Error("empty batch"));
  return in;
}

}  // namespace lorwick::protocol
