#include "protocol/framer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "support/json_scan.h"

namespace lorwick::protocol {

namespace {

using support::Error;
using support::fail;
using support::Result;

// What a byte means outside a string. The first three classes never change
// the framing state, so the hot loop skips them with one comparison.
enum ByteClass : unsigned char {
  kSpace,    // JSON white space
  kPunct,    // , :
  kScalar,   // bytes of numbers and of true/false/null
  kQuote,    // "
  kOpen,     // [ {
  kClose,    // ] }
  kInvalid,  // anything else
};

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (auto& c : t) c = kInvalid;
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] = kSpace;
  t[','] = kPunct;
  t[':'] = kPunct;
  for (unsigned char c = '0'; c <= '9'; ++c) t[c] = kScalar;
  for (unsigned char c : {'-', '+', '.', 'e', 'E'}) t[c] = kScalar;
  for (unsigned char c : {'t', 'r', 'u', 'f', 'a', 'l', 's', 'n'}) t[c] = kScalar;
  t['"'] = kQuote;
  t['['] = kOpen;
  t['{'] = kOpen;
  t[']'] = kClose;
  t['}'] = kClose;
  return t;
}

constexpr std::array<unsigned char, 256> kClasses = makeClasses();

inline unsigned char classOf(char c) {
  return kClasses[static_cast<unsigned char>(c)];
}

// A byte as a character literal in an error text: 'x', or '\xNN' for bytes
// that would not print.
std::string charLiteral(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Framer

struct Framer::State {
  ReadFn read;
  FramerOptions opt;

  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t pos = 0;  // next byte to look at
  std::size_t end = 0;  // end of the bytes read so far
  bool eof = false;
  bool starved = false;  // the last read had nothing yet
  std::optional<Error> failed;

  // Bytes taken since the last value was handed on.
  std::size_t taken = 0;
  // The previous value's line break has not been seen yet.
  bool needBreak = false;

  // The value being cut.
  bool inValue = false;
  std::size_t valueStart = 0;
  int depth = 0;
  int maxDepth = 0;
  bool inString = false;
  bool escaped = false;  // the byte after a backslash is still to be skipped
  bool scalar = false;   // a top-level number or literal

  Error stop(Error e) {
    failed = e;
    return e;
  }

  // Reads one more chunk after the live bytes [keep, end), first moving them
  // to the front (each byte moves at most once, since a value in progress
  // then starts at 0).
  bool fill() {
    std::size_t keep = inValue ? valueStart : pos;
    std::size_t live = end - keep;
    if (keep > 0) {
      if (live > 0) std::memmove(buf.get(), buf.get() + keep, live);
      if (inValue) valueStart -= keep;
      pos -= keep;
      end = live;
    }
    // The live bytes never exceed the cap on taken bytes, so a buffer of the
    // cap plus a chunk serves every value. Small messages get by with one
    // chunk; the first value that outgrows it moves to the full size at
    // once, rather than doubling step by step and copying (and faulting in
    // fresh pages) again for every step.
    std::size_t full = std::max(opt.maxBytes, end) + opt.chunkBytes;
    if (cap == 0 || (cap < full && cap - end < opt.chunkBytes / 2)) {
      std::size_t want = cap == 0 ? std::min(opt.chunkBytes, full) : full;
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      if (end > 0) std::memcpy(bigger.get(), buf.get(), end);
      buf = std::move(bigger);
      cap = want;
    }
    // One chunk at a time, however much room there is: the bytes are scanned
    // while they are still in the cache.
    auto n = read(buf.get() + end, std::min(cap - end, opt.chunkBytes));
    if (!n) {
      failed = n.error();
      return false;
    }
    if (*n == kNoInputYet) {
      starved = true;
      return false;
    }
    if (*n == 0) {
      eof = true;
    } else {
      end += *n;
    }
    return true;
  }

  // Scans the current value from `pos` up to the byte cap. Returns true when
  // the value is complete (pos is then just past it).
  Result<bool> scan() {
    std::size_t room = opt.maxBytes - taken;
    std::size_t limit = std::min(end, pos + room);
    const char* const base = buf.get();
    const char* p = base + pos;
    const char* const e = base + limit;
    bool complete = false;
    std::optional<Error> bad;

    while (p < e) {
      if (inString) {
        // Escapes are stepped over inside the block scan; `escaped` carries
        // a backslash that ends the bytes read so far over to the next read.
        p = support::json::detail::findStringEnd(p, e, escaped);
        if (p == e) break;
        inString = false;
        ++p;
        if (depth == 0) {
          complete = true;
          break;
        }
        continue;
      }
      if (scalar) {
        while (p < e && classOf(*p) == kScalar) ++p;
        // The byte that ends a number or literal is not part of it.
        if (p < e) complete = true;
        break;
      }
      // Inside a container, outside strings.
      while (p < e && classOf(*p) <= kScalar) ++p;
      if (p == e) break;
      switch (classOf(*p)) {
        case kQuote:
          inString = true;
          break;
        case kOpen:
          ++depth;
          maxDepth = std::max(maxDepth, depth);
          break;
        case kClose:
          --depth;
          if (depth == 0) complete = true;
          break;
        default:
          bad = Error(fmt::format("invalid character {} in JSON value", charLiteral(*p)));
          break;
      }
      if (bad) break;
      ++p;
      if (complete) break;
    }
    taken += static_cast<std::size_t>(p - (base + pos));
    pos = static_cast<std::size_t>(p - base);
    if (bad) return fail(*bad);
    return complete;
  }

  Result<std::optional<Frame>> next() {
    starved = false;
    if (failed) return fail(*failed);
    for (;;) {
      if (!inValue) {
        // Between values: the line break after the previous value, then
        // white space, then the first byte of the next value.
        if (pos == end) {
          if (eof) return std::optional<Frame>();
          if (!fill()) return starvedOrFailed();
          continue;
        }
        char c = buf[pos];
        if (needBreak) {
          if (c != '\n' && c != '\r') return fail(stop(Error(kTrailingData)));
          needBreak = false;
        } else if (classOf(c) != kSpace) {
          switch (classOf(c)) {
            case kOpen:
              depth = 1;
              maxDepth = 1;
              break;
            case kQuote:
              inString = true;
              depth = 0;
              maxDepth = 0;
              break;
            case kScalar:
              scalar = true;
              depth = 0;
              maxDepth = 0;
              break;
            default:
              return fail(stop(Error(fmt::format(
                  "invalid character {} looking for beginning of value", charLiteral(c)))));
          }
          inValue = true;
          valueStart = pos;
        }
        ++pos;
        // The cap counts white space too; a value's first byte never
        // completes it.
        if (++taken >= opt.maxBytes) return fail(stop(Error(kFrameTooLarge)));
        if (!inValue) continue;
      }

      auto done = scan();
      if (!done) return fail(stop(done.error()));
      if (*done) {
        // A byte already read after the value must be a line break; it is
        // checked before the value goes anywhere, so a message with trailing
        // data is never handled. A byte still to come is checked on arrival.
        if (pos < end && buf[pos] != '\n' && buf[pos] != '\r') {
          return fail(stop(Error(kTrailingData)));
        }
        return handOn();
      }
      if (taken >= opt.maxBytes) return fail(stop(Error(kFrameTooLarge)));
      if (pos < end) continue;
      if (eof) {
        if (scalar) return handOn();
        return fail(stop(Error(kUnexpectedEof)));
      }
      if (!fill()) return starvedOrFailed();
    }
  }

  Result<std::optional<Frame>> starvedOrFailed() {
    if (starved) return std::optional<Frame>();
    return fail(*failed);
  }

  std::optional<Frame> handOn() {
    Frame f{std::string_view(buf.get() + valueStart, pos - valueStart), maxDepth};
    inValue = false;
    inString = false;
    escaped = false;
    scalar = false;
    depth = 0;
    taken = 0;
    needBreak = true;
    return f;
  }
};

Framer::Framer(ReadFn read, FramerOptions options) : s_(std::make_unique<State>()) {
  s_->read = std::move(read);
  s_->opt = options;
  if (s_->opt.chunkBytes < 2) s_->opt.chunkBytes = 2;
}

Framer::~Framer() = default;

bool Framer::starved() const {
  return s_->starved;
}

Result<std::optional<Frame>> Framer::next() {
  return s_->next();
}

}  // namespace lorwick::protocol
