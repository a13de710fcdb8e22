// Decoding one framed JSON value into JSON-RPC messages: the nesting check,
// the JSON reading, the message members and their fault texts, and batches.
//
// Thread safety: the functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/framer.h"
#include "protocol/message.h"
#include "support/error.h"
#include "support/json.h"

namespace lorwick::protocol {

// The text of the nesting fault ("json: exceeded maximum nesting depth of %d").
std::string depthError(int maxDepth);

// The whole part of a JSON number given as its text (the fraction dropped,
// exactly, however many digits or whatever exponent it has), or nullopt when
// that lies outside the signed 64-bit range.
std::optional<std::int64_t> truncateNumber(std::string_view text);

// Converts a JSON-RPC "id" (or a cancellation's "requestId"): absent or null
// gives nullopt; a number gives an integer with the fraction dropped; a text
// gives that text. Any other type fails with "parse error: invalid ID type
// <type>" (code -32700); a number whose whole part lies outside the signed
// 64-bit range fails too, on either side, since no answer could carry it back
// unchanged.
support::Result<std::optional<Id>> decodeId(const json::Value* id);

// Decodes one message object. nullopt for a response (an "id" and no
// "method"), which this program never expects. Failures carry the texts that
// end the session ("unmarshaling jsonrpc message: ...", "invalid message
// version tag ...", "parse error: invalid ID type ...", "invalid request").
support::Result<std::optional<Message>> decodeMessage(json::Value v);

// One value taken from the input: a single message or a batch.
struct Incoming {
  bool isBatch = false;
  // The messages in input order; responses are already left out.
  std::vector<Message> messages;
};

// How deep a message may nest: the protocol's cap. Deeper than any message a
// client sends, and with the cap on a message's bytes it bounds what reading
// one can take: a value tree no deeper than this.
inline constexpr int kMaxMessageDepth = 1000;

// Decodes one frame: nesting check, JSON reading into a value tree (which
// decides and words every fault of the text), then one message or, for a
// JSON array, every message of the batch. Batch rules that depend on the
// session (revision, ids in flight) are the dispatcher's; this checks that the
// batch is not empty and repeats no id.
support::Result<Incoming> decodeFrame(const Frame& frame, int maxDepth = kMaxMessageDepth);

}  // namespace lorwick::protocol
