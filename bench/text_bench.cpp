// Speed of the text helpers and of formatting one log record.
#include <benchmark/benchmark.h>

#include <string>

#include "support/log.h"
#include "support/text.h"

namespace {

using namespace lorwick::support;

// A kilobyte of mixed text: ASCII, accented Latin, CJK, an emoji, a control.
std::string mixedText() {
  // Each piece is 40 bytes, so the loop ends after 26 of them, at 1040 bytes. Pieces go in whole,
  // so no multi-byte character is cut at the end.
  std::string s;
  while (s.size() < 1024) {
    s += "Note 42: caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 tab\there \"q\" ";
  }
  return s;
}

void BM_IsPrintAllRunes(benchmark::State& state) {
  for (auto _ : state) {
    int n = 0;
    // Covers 196608 code points, planes 0 to 2 with the surrogate range included. The count puts
    // each result to use.
    for (char32_t r = 0; r < 0x30000; ++r) n += isPrint(r) ? 1 : 0;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 0x30000);
}
BENCHMARK(BM_IsPrintAllRunes);

void BM_ToLowerRuneAllRunes(benchmark::State& state) {
  for (auto _ : state) {
    char32_t acc = 0;
    // The XOR folds every result into one value, so that no call can be dropped as unused.
    for (char32_t r = 0; r < 0x30000; ++r) acc ^= toLowerRune(r);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 0x30000);
}
BENCHMARK(BM_ToLowerRuneAllRunes);

void BM_Quote1KiB(benchmark::State& state) {
  const std::string s = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(quote(s));
  // Counts the input's real size, not a flat 1024 and not the quoted output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_Quote1KiB);

void BM_ToLower1KiB(benchmark::State& state) {
  const std::string s = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(toLower(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_ToLower1KiB);

void BM_TrimSpace(benchmark::State& state) {
  // White space of one and of several bytes stands at both ends: U+3000 and two spaces in front; a
  // space, U+00A0 and a newline behind.
  const std::string s = "\xE3\x80\x80  key value \xC2\xA0\n";
  for (auto _ : state) benchmark::DoNotOptimize(trimSpace(s));
}
BENCHMARK(BM_TrimSpace);

void BM_LogRecord(benchmark::State& state) {
  // The sink only touches the line's pointer, so no output is timed.
  Logger logger(Level::kDebug,
                [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  for (auto _ : state) {
    logger.error("lorwick-mcp stopped", {{"err", "read stdin: unexpected end of JSON input"}});
  }
}
BENCHMARK(BM_LogRecord);

void BM_LogRecordBelowThreshold(benchmark::State& state) {
  Logger logger(Level::kWarn, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  // The field list is an argument, so building it is part of the time even for a record below the
  // threshold.
  for (auto _ : state) logger.debug("server run start", {{"k", "v"}});
}
BENCHMARK(BM_LogRecordBelowThreshold);

}  // namespace

BENCHMARK_MAIN();
