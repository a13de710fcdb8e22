// Cutting an input byte stream into JSON values (message_decode.h turns
// each value into JSON-RPC messages).
//
// The Framer reads its input in large chunks and walks every byte once: it
// skips white space between values, finds where each value ends (strings are
// skipped with a vector scan for '"' and '\\'), measures the nesting depth on
// the way, enforces the per-value byte cap and requires a line break after
// each value. It does not check the value's grammar beyond what finding its
// end needs; the JSON reader does that when the value is decoded.
//
// Thread safety: a Framer belongs to one thread (the stdio transport's loop).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace lorwick::protocol {

// Reads up to `cap` bytes into `buf`: the number read, 0 at the end of input,
// kNoInputYet when nothing can be read without waiting, or an error. Called
// once per chunk, never per byte.
using ReadFn = std::function<support::Result<std::size_t>(char* buf, std::size_t cap)>;

inline constexpr std::size_t kNoInputYet = ~std::size_t{0};

// The largest message: the bytes that may be taken from the input since the
// last value was handed on while the current value is still incomplete.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

struct FramerOptions {
  // kMaxMessageBytes, or less where a test wants to reach the cap.
  std::size_t maxBytes = kMaxMessageBytes;
  // The buffer starts at this size; reads fill whatever room it has.
  std::size_t chunkBytes = 256 * 1024;
};

// One complete JSON value as it appeared on the input.
struct Frame {
  // The value's bytes; valid until the next call of Framer::next().
  std::string_view text;
  // The deepest nesting of '[' and '{' (outside strings) inside the value.
  int depth = 0;
};

inline constexpr const char* kFrameTooLarge =
    "inbound JSON-RPC frame exceeded the configured maximum line length";
inline constexpr const char* kTrailingData = "invalid trailing data at the end of stream";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

class Framer {
 public:
  explicit Framer(ReadFn read, FramerOptions options = {});
  ~Framer();
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // The next value, or nullopt at a clean end of input (only white space, or
  // nothing, after the last value). Errors end the stream: every later call
  // returns the same error. After a value, the next byte on the input must be
  // a line feed or a carriage return. When that byte has already been read it
  // is checked before the value is handed on (a value with trailing data is
  // never returned); otherwise it is checked when it arrives, so a value is
  // handed on without waiting for more input.
  support::Result<std::optional<Frame>> next();
  // After next() gave nullopt: true when that was because the input had
  // nothing yet (call next() again once it has), false at the end of input.
  bool starved() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace lorwick::protocol
