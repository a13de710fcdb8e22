#include "support/json_scan.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#endif

namespace lorwick::support::json::detail {
namespace {

// Of the quotes of a 64-byte block of a string body (one bit per byte), those
// that no backslash escapes, given the block's backslashes and whether its
// first byte is escaped; `escaped` becomes whether the next block's first
// byte is.
inline std::uint64_t unescapedQuotes(std::uint64_t quotes, std::uint64_t backslashes,
                                     bool& escaped) {
  const std::uint64_t in = escaped ? 1 : 0;
  // Backslashes come in runs. Inside a run every second one is escaped; the
  // byte after a run is escaped when the run is odd in length, that is when
  // the run's start and the byte after it lie at positions of unlike parity.
  // Adding a run's first bit to the backslash bits carries over the whole run
  // to the byte after it, so one addition finds the ends of all runs that
  // start at even positions, and one those that start at odd ones. A byte
  // escaped from the previous block is no backslash that escapes.
  const std::uint64_t slashes = backslashes & ~in;
  const std::uint64_t starts = slashes & ~(slashes << 1);
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  std::uint64_t evenEnds = 0;
  std::uint64_t oddEnds = 0;
  __builtin_add_overflow(slashes, starts & kEven, &evenEnds);
  // An odd run that reaches the block's end escapes the next block's first
  // byte; an even one does not.
  escaped = __builtin_add_overflow(slashes, starts & ~kEven, &oddEnds);
  const std::uint64_t taken = in | (evenEnds & ~slashes & ~kEven) | (oddEnds & ~slashes & kEven);
  return quotes & ~taken;
}

#if defined(__SSE2__)
// One bit per byte of the 64 bytes at p: set where the byte equals `b`.
struct Block {
  __m128i v[4];
  explicit Block(const char* p) {
    for (int k = 0; k < 4; ++k)
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
  }
  std::uint64_t eq(char b) const {
    const __m128i n = _mm_set1_epi8(b);
    std::uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
      m |= static_cast<std::uint64_t>(
               static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[k], n))))
           << (16 * k);
    }
    return m;
  }
};

// Looks for a string's closing quote 64 bytes at a time while that many are
// left: true with `p` at the quote, or false with `p` where fewer are left.
bool stringBlocksSse2(const char*& p, const char* e, bool& escaped) {
  for (; e - p >= 64; p += 64) {
    const Block block(p);
    const std::uint64_t quotes = unescapedQuotes(block.eq('"'), block.eq('\\'), escaped);
    if (quotes != 0) {
      escaped = false;
      p += __builtin_ctzll(quotes);
      return true;
    }
  }
  return false;
}
#endif

// 32-byte blocks where the processor has AVX2, chosen at run time. Not in
// the Windows build: mingw-w64's g++ does not keep 32-byte vectors aligned on
// the stack there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define LORWICK_AVX2 1

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

static_assert(std::endian::native == std::endian::little, "validUtf8 reads bytes in order");

namespace {

// UTF-8 is checked a block of bytes at a time, with no branch on the data.
// Each byte is looked at together with the three bytes before it:
//  - a byte is a continuation byte (80-BF) exactly when one of the three bytes
//    before it is a lead byte that asks for it (C0-FF for the next byte,
//    E0-FF for the one after, F0-FF for the third);
//  - C0, C1 and F5-FF never occur;
//  - right after E0 comes A0-BF (no overlong form), after ED 80-9F (no
//    surrogate), after F0 90-BF (no overlong form), after F4 80-8F (nothing
//    past U+10FFFF).
// Together these are exactly the rules of decodeUtf8(). Byte comparisons are
// made on unsigned values by flipping the top bit, which maps unsigned order
// onto signed order. A block of plain ASCII after nothing that asks for more
// is passed over at once.

// One multi-byte sequence at a time, with runs of ASCII eight bytes at a time.
bool validUtf8Scalar(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && (load8(reinterpret_cast<const char*>(p) + i) & repeatByte(0x80)) == 0) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Rune r = decodeUtf8(p + i, n - i);
    if (r.size == 1) return false;  // only an invalid byte counts one here
    i += static_cast<std::size_t>(r.size);
  }
  return true;
}

#if defined(__SSE2__)
// The blocks as sixteen bytes.
class Utf8Blocks16 {
 public:
  using Block = __m128i;

  static Block load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }

  void add(Block cur) {
    if (_mm_movemask_epi8(cur) == 0 && !open_) {
      prev_ = cur;
      return;
    }
    const Block lead2 = above(cur, 0xBF);
    const Block lead3 = above(cur, 0xDF);
    const Block lead4 = above(cur, 0xEF);
    const Block need = _mm_or_si128(
        _mm_or_si128(before<1>(lead2_, lead2), before<2>(lead3_, lead3)), before<3>(lead4_, lead4));
    // 80-BF are the signed bytes below C0's -64.
    const Block cont = _mm_cmplt_epi8(cur, _mm_set1_epi8(static_cast<char>(0xC0)));
    Block bad = _mm_xor_si128(need, cont);
    bad = _mm_or_si128(bad, is(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xFE))), 0xC0));
    bad = _mm_or_si128(bad, above(cur, 0xF4));
    const Block prev1 = before<1>(prev_, cur);
    bad = _mm_or_si128(bad, _mm_and_si128(is(prev1, 0xE0), below(cur, 0xA0)));
    bad = _mm_or_si128(bad, _mm_and_si128(is(prev1, 0xED), above(cur, 0x9F)));
    bad = _mm_or_si128(bad, _mm_and_si128(is(prev1, 0xF0), below(cur, 0x90)));
    bad = _mm_or_si128(bad, _mm_and_si128(is(prev1, 0xF4), above(cur, 0x8F)));
    bad_ = _mm_or_si128(bad_, bad);
    prev_ = cur;
    lead2_ = lead2;
    lead3_ = lead3;
    lead4_ = lead4;
    // Only the last three bytes' leads reach the next block.
    open_ = ((_mm_movemask_epi8(lead2) & 0x8000) | (_mm_movemask_epi8(lead3) & 0xC000) |
             (_mm_movemask_epi8(lead4) & 0xE000)) != 0;
  }

  bool failed() const { return _mm_movemask_epi8(bad_) != 0; }
  bool valid() const { return !open_ && !failed(); }

 private:
  static Block flip(Block v) { return _mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))); }
  static Block above(Block v, unsigned char x) {
    return _mm_cmpgt_epi8(flip(v), _mm_set1_epi8(static_cast<char>(x ^ 0x80)));
  }
  static Block below(Block v, unsigned char x) {
    return _mm_cmplt_epi8(flip(v), _mm_set1_epi8(static_cast<char>(x ^ 0x80)));
  }
  static Block is(Block v, unsigned char x) {
    return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(x)));
  }
  // For each byte of `cur`, the byte k places before it, taken from the end
  // of `prev` for the first k.
  template <int k>
  static Block before(Block prev, Block cur) {
    return _mm_or_si128(_mm_slli_si128(cur, k), _mm_srli_si128(prev, 16 - k));
  }

  Block prev_ = _mm_setzero_si128();
  // The lead masks of the last block checked; stale while `open_` is false,
  // when a block that follows needs nothing from them.
  Block lead2_ = _mm_setzero_si128();
  Block lead3_ = _mm_setzero_si128();
  Block lead4_ = _mm_setzero_si128();
  Block bad_ = _mm_setzero_si128();
  bool open_ = false;
};

bool validUtf8Sse2(const unsigned char* p, std::size_t n) {
  Utf8Blocks16 blocks;
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    blocks.add(Utf8Blocks16::load(p + i));
    // A fault stops the work within a few kilobytes.
    if ((i & 4095) == 0 && blocks.failed()) return false;
  }
  if (i < n) {
    // The rest, padded with ASCII zeros, which close nothing left open.
    unsigned char last[16] = {};
    std::memcpy(last, p + i, n - i);
    blocks.add(Utf8Blocks16::load(last));
  }
  return blocks.valid();
}
#endif

#if defined(LORWICK_AVX2)
#pragma GCC push_options
#pragma GCC target("avx2")
// The blocks as thirty-two bytes, for processors with AVX2.
class Utf8Blocks32 {
 public:
  using Block = __m256i;

  Utf8Blocks32()
      : prev_(_mm256_setzero_si256()),
        lead2_(_mm256_setzero_si256()),
        lead3_(_mm256_setzero_si256()),
        lead4_(_mm256_setzero_si256()),
        bad_(_mm256_setzero_si256()) {}

  static Block load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }

  void add(Block cur) {
    if (_mm256_movemask_epi8(cur) == 0 && !open_) {
      prev_ = cur;
      return;
    }
    const Block lead2 = above(cur, 0xBF);
    const Block lead3 = above(cur, 0xDF);
    const Block lead4 = above(cur, 0xEF);
    const Block need =
        _mm256_or_si256(_mm256_or_si256(before<1>(lead2_, lead2), before<2>(lead3_, lead3)),
                        before<3>(lead4_, lead4));
    const Block cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), cur);
    Block bad = _mm256_xor_si256(need, cont);
    bad = _mm256_or_si256(
        bad, is(_mm256_and_si256(cur, _mm256_set1_epi8(static_cast<char>(0xFE))), 0xC0));
    bad = _mm256_or_si256(bad, above(cur, 0xF4));
    const Block prev1 = before<1>(prev_, cur);
    bad = _mm256_or_si256(bad, _mm256_and_si256(is(prev1, 0xE0), below(cur, 0xA0)));
    bad = _mm256_or_si256(bad, _mm256_and_si256(is(prev1, 0xED), above(cur, 0x9F)));
    bad = _mm256_or_si256(bad, _mm256_and_si256(is(prev1, 0xF0), below(cur, 0x90)));
    bad = _mm256_or_si256(bad, _mm256_and_si256(is(prev1, 0xF4), above(cur, 0x8F)));
    bad_ = _mm256_or_si256(bad_, bad);
    prev_ = cur;
    lead2_ = lead2;
    lead3_ = lead3;
    lead4_ = lead4;
    const auto last = [](Block m, unsigned bits) {
      return static_cast<unsigned>(_mm256_movemask_epi8(m)) & bits;
    };
    open_ = (last(lead2, 0x80000000U) | last(lead3, 0xC0000000U) | last(lead4, 0xE0000000U)) != 0;
  }

  bool failed() const { return _mm256_movemask_epi8(bad_) != 0; }
  bool valid() const { return !open_ && !failed(); }

 private:
  static Block flip(Block v) {
    return _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80)));
  }
  static Block above(Block v, unsigned char x) {
    return _mm256_cmpgt_epi8(flip(v), _mm256_set1_epi8(static_cast<char>(x ^ 0x80)));
  }
  static Block below(Block v, unsigned char x) {
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(x ^ 0x80)), flip(v));
  }
  static Block is(Block v, unsigned char x) {
    return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(x)));
  }
  // For each byte of `cur`, the byte k places before it, taken from the end
  // of `prev` for the first k: the halves are lined up across the two lanes
  // first, then shifted within each lane.
  template <int k>
  static Block before(Block prev, Block cur) {
    const Block across = _mm256_permute2x128_si256(prev, cur, 0x21);
    return _mm256_alignr_epi8(cur, across, 16 - k);
  }

  Block prev_;
  Block lead2_;
  Block lead3_;
  Block lead4_;
  Block bad_;
  bool open_ = false;
};

// As validUtf8Sse2(), 32 bytes at a time. Everything that touches the wide
// blocks is defined here, where AVX2 is enabled.
bool validUtf8Avx2(const unsigned char* p, std::size_t n) {
  Utf8Blocks32 blocks;
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    blocks.add(Utf8Blocks32::load(p + i));
    if ((i & 4095) == 0 && blocks.failed()) return false;
  }
  if (i < n) {
    unsigned char last[32] = {};
    std::memcpy(last, p + i, n - i);
    blocks.add(Utf8Blocks32::load(last));
  }
  return blocks.valid();
}
#pragma GCC pop_options
#endif

}  // namespace

bool simdAvailable(Simd how) {
  switch (how) {
    case Simd::kBest:
    case Simd::kScalar:
      return true;
    case Simd::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case Simd::kAvx2:
#if defined(LORWICK_AVX2)
      return haveAvx2();
#else
      return false;
#endif
  }
  return false;
}

bool validUtf8(const char* text, std::size_t n, Simd how) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  if (how == Simd::kBest) {
#if defined(LORWICK_AVX2)
    if (haveAvx2()) return validUtf8Avx2(p, n);
#endif
#if defined(__SSE2__)
    return validUtf8Sse2(p, n);
#endif
  }
#if defined(LORWICK_AVX2)
  if (how == Simd::kAvx2 && haveAvx2()) return validUtf8Avx2(p, n);
#endif
#if defined(__SSE2__)
  if (how == Simd::kSse2 || how == Simd::kAvx2) return validUtf8Sse2(p, n);
#endif
  return validUtf8Scalar(p, n);
}

const char* findStringEnd(const char* p, const char* e, bool& escaped, Simd how) {
#if defined(__SSE2__)
  // Most strings are short: when the first quote or backslash among the next
  // sixteen bytes is a quote, that is the end, with no block work at all.
  if (!escaped && e - p >= 16 && how != Simd::kScalar) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
    if (m != 0 && p[__builtin_ctz(m)] == '"') return p + __builtin_ctz(m);
  }
#endif
#if defined(__SSE2__)
  // Wider blocks would not help: the work per block is the escapes, one
  // block after the other.
  if (how != Simd::kScalar && stringBlocksSse2(p, e, escaped)) return p;
#endif
  for (; p < e; ++p) {
    if (escaped) {
      escaped = false;
    } else if (*p == '"') {
      return p;
    } else if (*p == '\\') {
      escaped = true;
    }
  }
  return e;
}

}  // namespace lorwick::support::json::detail
