// The framer and the message decoder, fed the input as it would arrive on
// standard input, in reads of many different sizes.
//
// Oracles:
//  - whatever the chunking (one read, single bytes, random sizes, small or
//    large buffers), the framer hands on the same values, the decoder makes
//    the same messages of them, and the stream ends with the same fault;
//  - each value is the next piece of the input, preceded only by white space,
//    and (after the first) by a line break right after the previous value;
//    a clean end leaves nothing but white space after the last line break;
//  - the depth reported with a value is its real nesting depth, and a value
//    nested deeper than the channel allows is refused with the depth text;
//  - with a small byte cap, the values up to the cap fault are the same as
//    without the cap, and the fault comes only after that many bytes;
//  - an id written as a plain integer comes out as exactly that integer, or
//    the value is refused: an id is never answered changed.
//
// One difference between chunkings is allowed: a value followed on its line
// by a stray byte may be handed on before the trailing-data fault when the
// stray byte arrives in a later read, and must not be when both come in one
// read. The comparison leaves out such a last value.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "protocol/framer.h"
#include "protocol/message_decode.h"
#include "support/json.h"
#include "support/text.h"

namespace {

using namespace lorwick;
using protocol::Framer;
using protocol::FramerOptions;

constexpr int kMaxDepth = protocol::kMaxMessageDepth;
// Enough values for any input the fuzzer makes; a framer that goes on past
// this many has lost track of the input.
constexpr std::size_t kMaxValues = 1 << 20;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string describeId(const std::optional<protocol::Id>& id) {
  if (!id) return "none";
  if (id->isInt()) return "int:" + id->text();
  return "text:" + support::quote(id->text());
}

// A message in a form that compares byte for byte.
std::string describe(const protocol::Message& m) {
  std::string out = "id=" + describeId(m.id) + " method=" + support::quote(m.method);
  if (m.params) {
    out += " params=" + support::json::write(*m.params);
  } else {
    out += " no-params";
  }
  return out;
}

int realDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

struct Schedule {
  std::size_t chunkBytes;  // the framer's buffer step
  std::uint64_t seed;      // 0: reads as large as the framer asks for
  std::size_t fixedRead;   // when not 0, every read gives at most this many bytes
};

struct Transcript {
  std::vector<std::string> values;     // each value and its decoding
  std::vector<std::size_t> valueEnds;  // input offset just past each value
  std::string end;                     // "" for a clean end, else the fault's text

  std::string text() const {
    std::string out;
    for (const auto& v : values) out += v;
    return out + "end: " + end + "\n";
  }
};

// The transcript without a last value that a stray byte follows on its line.
Transcript normalised(std::string_view input, Transcript t) {
  if (t.end == protocol::kTrailingData && !t.valueEnds.empty()) {
    const std::size_t after = t.valueEnds.back();
    if (after < input.size() && input[after] != '\n' && input[after] != '\r') {
      t.values.pop_back();
      t.valueEnds.pop_back();
    }
  }
  return t;
}

// An integer id must come back exactly as the client wrote it.
void checkIdKeptExact(const support::json::Value& item, const protocol::Incoming* in,
                      std::size_t index) {
  const support::json::Value* id = item.isObject() ? item.find("id") : nullptr;
  if (id == nullptr || !id->isNumber() || !id->isPlainInteger()) return;
  const std::optional<std::int64_t> exact = id->toInt64();
  FUZZ_CHECK(exact.has_value() || in == nullptr,
             "an id past the 64-bit range was accepted: " + id->asNumber().text);
  if (in == nullptr || !item.find("method") || !item.find("method")->isString()) return;
  FUZZ_CHECK(index < in->messages.size() && in->messages[index].id &&
                 *in->messages[index].id == protocol::Id{*exact},
             "id " + id->asNumber().text + " changed on the way in");
}

Transcript run(std::string_view input, const Schedule& sched, std::size_t maxBytes) {
  std::size_t pos = 0;
  fuzz::Choices choices(sched.seed);
  protocol::ReadFn read = [&](char* buf, std::size_t cap) -> support::Result<std::size_t> {
    std::size_t n = std::min(cap, input.size() - pos);
    if (sched.fixedRead != 0) n = std::min(n, sched.fixedRead);
    if (sched.seed != 0 && n > 0) n = choices.between(1, std::min<std::size_t>(n, 4096));
    std::memcpy(buf, input.data() + pos, n);
    pos += n;
    return n;
  };
  FramerOptions opt;
  opt.maxBytes = maxBytes;
  opt.chunkBytes = sched.chunkBytes;
  Framer framer(read, opt);

  Transcript t;
  std::size_t cursor = 0;  // input offset just past the previous value
  for (std::size_t count = 0;; ++count) {
    FUZZ_CHECK(count < kMaxValues, "the framer does not come to an end");
    auto next = framer.next();
    if (!next) {
      t.end = next.error().message();
      // An error is final.
      auto again = framer.next();
      FUZZ_CHECK(!again && again.error().message() == t.end, "a second call after a fault");
      break;
    }
    if (!*next) break;
    const protocol::Frame& frame = **next;

    // Where the value must stand in the input.
    std::size_t at = cursor;
    if (count > 0) {
      FUZZ_CHECK(at < input.size() && (input[at] == '\n' || input[at] == '\r'),
                 "a value that does not follow a line break: " + std::string(frame.text));
    }
    while (at < input.size() && isJsonSpace(input[at])) ++at;
    FUZZ_CHECK(input.substr(at, frame.text.size()) == frame.text && !frame.text.empty(),
               "a value that is not the next piece of the input: " + std::string(frame.text));
    cursor = at + frame.text.size();
    t.valueEnds.push_back(cursor);

    FUZZ_CHECK(frame.depth == realDepth(frame.text),
               "depth " + std::to_string(frame.depth) + " for " + std::string(frame.text));

    std::string entry = "value " + std::to_string(frame.text.size()) + ":";
    entry += frame.text;
    auto decoded = protocol::decodeFrame(frame, kMaxDepth);
    if (frame.depth > kMaxDepth) {
      FUZZ_CHECK(!decoded && decoded.error().message() ==
                                 "unmarshaling jsonrpc message: " + protocol::depthError(kMaxDepth),
                 "a value nested too deep was not refused with the depth text");
    }
    if (!decoded) {
      entry += " -> fault " + decoded.error().message() + "\n";
    } else {
      entry += decoded->isBatch ? " -> batch\n" : " -> single\n";
      for (const protocol::Message& m : decoded->messages) entry += "  " + describe(m) + "\n";
    }
    t.values.push_back(std::move(entry));

    if (frame.depth <= kMaxDepth) {
      if (auto v = support::json::parse(frame.text)) {
        const protocol::Incoming* in = decoded ? &*decoded : nullptr;
        if (v->isArray()) {
          // Responses are left out of a batch's messages, so the index is
          // counted over the requests and notifications only.
          std::size_t index = 0;
          for (const auto& item : v->asArray()) {
            checkIdKeptExact(item, in, index);
            const support::json::Value* m = item.isObject() ? item.find("method") : nullptr;
            if (m != nullptr && m->isString()) ++index;
          }
        } else {
          checkIdKeptExact(*v, in, 0);
        }
      }
    }
  }

  if (t.end.empty()) {
    // A clean end: after the last value only a line break and white space.
    std::string_view rest = input.substr(cursor);
    if (!t.valueEnds.empty() && !rest.empty()) {
      FUZZ_CHECK(rest[0] == '\n' || rest[0] == '\r', "a clean end after trailing bytes");
    }
    FUZZ_CHECK(std::all_of(rest.begin(), rest.end(), isJsonSpace),
               "a clean end with more than white space left");
  } else if (t.end == protocol::kTrailingData) {
    // The stray byte follows either the last value handed on, or a value that
    // was withheld because the stray byte came with it.
    FUZZ_CHECK(cursor < input.size(), "trailing data reported at the end of the input");
  } else if (t.end == protocol::kFrameTooLarge) {
    FUZZ_CHECK(input.size() - cursor >= maxBytes, "the byte cap hit before the cap");
  }
  return t;
}

void compare(std::string_view input, const Transcript& a, const Transcript& b, const char* what) {
  const std::string x = normalised(input, a).text();
  const std::string y = normalised(input, b).text();
  FUZZ_CHECK(x == y, std::string(what) + "\n--- one way:\n" + x + "--- other way:\n" + y);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string_view input = fuzz::asText(data, size);
  const std::uint64_t h = fuzz::hashBytes(input);

  const std::size_t big = protocol::kMaxMessageBytes;
  const Transcript whole = run(input, {256 * 1024, 0, 0}, big);
  compare(input, whole, run(input, {2, 0, 1}, big), "one read against single bytes");
  compare(input, whole, run(input, {3 + h % 61, h | 1, 0}, big), "one read against random reads");
  compare(input, whole, run(input, {64, 0, 7 + (h >> 8) % 300}, big),
          "one read against fixed reads");

  // A small cap, so that the fuzzer reaches it.
  const std::size_t small = 1 + (h >> 20) % 512;
  const Transcript capped = run(input, {2 + (h >> 32) % 40, 0, 0}, small);
  compare(input, capped, run(input, {2, (h >> 3) | 1, 0}, small), "a small cap, two chunkings");
  if (capped.end == protocol::kFrameTooLarge) {
    // The values before the cap fault are those without a cap.
    const Transcript w = normalised(input, whole);
    const Transcript c = normalised(input, capped);
    FUZZ_CHECK(c.values.size() <= w.values.size() &&
                   std::equal(c.values.begin(), c.values.end(), w.values.begin()),
               "values before the cap fault differ from those without a cap");
  } else {
    compare(input, whole, capped, "a cap that was never reached changed the result");
  }
  return 0;
}
