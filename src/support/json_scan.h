// Private to the JSON layer: byte-level helpers shared by the reader, the
// writer and the framer (which cuts values out of the input stream and must
// step over strings the same way): the end of a string, UTF-8 checks and
// decoding, eight bytes at a time.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::support::json::detail {

// How findStringEnd() and validUtf8() go about their work: the best way the
// processor allows, or (for tests) one given way: a byte at a time, or blocks
// of 16 bytes (SSE2) or 32 bytes (AVX2). A way the build or the processor
// lacks falls back to the next narrower one; findStringEnd() has no 32-byte
// way.
enum class Simd { kBest, kScalar, kSse2, kAvx2 };
bool simdAvailable(Simd how);

// The end (one past it) of the one JSON value that starts at `pos` (after
// white space), nested at most `maxDepth` levels; nullopt when it is
// malformed there. Read by the reader (json_indent.cpp).
std::optional<std::size_t> skipValue(std::string_view text, std::size_t pos, int maxDepth);

// The closing quote of a string whose body continues at `p`: the first '"' in
// [p, e) that no backslash escapes, or e when there is none. `escaped` says
// whether the byte at p is escaped (the byte before it was an escaping
// backslash); when e is returned it says the same of the byte at e, so a
// caller that reads the string in pieces can go on where it stopped. Nothing
// else is checked. Long runs go 64 bytes at a time, escapes included.
const char* findStringEnd(const char* p, const char* e, bool& escaped, Simd how = Simd::kBest);

inline bool isJsonSpace(unsigned char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Eight bytes at a time: true when any of the bytes of `x` is below 0x20, has
// the top bit set, or equals one of the two given bytes.
inline std::uint64_t repeatByte(unsigned char b) {
  return 0x0101010101010101ULL * b;
}
inline std::uint64_t hasZeroByte(std::uint64_t x) {
  return (x - repeatByte(1)) & ~x & repeatByte(0x80);
}
inline std::uint64_t hasByteBelow(std::uint64_t x, unsigned char n) {
  return (x - repeatByte(n)) & ~x & repeatByte(0x80);
}
inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

struct Rune {
  char32_t rune;  // U+FFFD for an invalid byte
  int size;       // bytes consumed, 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the start of [p, p+n), n > 0. Overlong forms,
// surrogates and values above U+10FFFF are invalid; an invalid sequence
// consumes one byte.
inline Rune decodeUtf8(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    return {0xFFFD, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (n < 2) return {0xFFFD, 1};
    const unsigned char b1 = p[1];
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2)) return {0xFFFD, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (n < 2) return {0xFFFD, 1};
    const unsigned char b1 = p[1];
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(2) || !cont(3)) return {0xFFFD, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return {0xFFFD, 1};
}

// True when [p, p+n) is valid UTF-8 by the rules of decodeUtf8().
bool validUtf8(const char* p, std::size_t n, Simd how = Simd::kBest);

}  // namespace lorwick::support::json::detail
