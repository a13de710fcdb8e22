// What the fuzz targets share: the entry point every target defines, and the
// check that ends a run when an oracle sees a wrong answer. A failed check
// prints what broke and aborts, so the fuzzer records the input as a crash
// and the corpus replay fails its test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace lorwick::fuzz {

[[noreturn]] inline void failCheck(const char* file, int line, const char* cond,
                                   const std::string& detail) {
  std::fprintf(stderr, "%s:%d: oracle failed: %s\n", file, line, cond);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A 64-bit FNV-1a hash: targets derive their choices (chunk sizes, caps) from
// the input itself, so every corpus file is plain input and replays the same
// way every time.
inline std::uint64_t hashBytes(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// xorshift64*: a small deterministic stream of choices.
struct Choices {
  std::uint64_t state;
  explicit Choices(std::uint64_t seed) : state(seed == 0 ? 0x9e3779b97f4a7c15ULL : seed) {}
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
  }
  // A number in [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) {
    return lo + static_cast<std::size_t>(next() % (hi - lo + 1));
  }
};

}  // namespace lorwick::fuzz

// The detail is only built when the check fails.
#define FUZZ_CHECK(cond, detail)                                                  \
  do {                                                                            \
    if (!(cond)) ::lorwick::fuzz::failCheck(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
