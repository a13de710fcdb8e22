// Edge coverage for afl-fuzz from g++'s -fsanitize-coverage=trace-pc, for
// machines where AFL++'s GCC plugin (afl-g++-fast) refuses the installed g++
// (Debian's afl++ 4.04c was built against an earlier g++ 12 package and its
// plugin's version check fails). g++ calls this function at the start of
// every basic block of the instrumented code; it records the edge from the
// previous block into AFL++'s shared coverage map the way AFL's own
// instrumentation does: (hash of this block) xor (hash of the previous one,
// shifted). AFL++'s compiler runtime (afl-compiler-rt.o) supplies the map,
// the fork server and the persistent loop that libAFLDriver.a drives.
#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {
// The map afl-fuzz uses by default holds 65536 counters.
constexpr std::uintptr_t kMapMask = 0xFFFF;
thread_local std::uintptr_t previousBlock = 0;
}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ULL;
  block = (block >> 32) & kMapMask;
  __afl_area_ptr[block ^ previousBlock]++;
  previousBlock = block >> 1;
}
