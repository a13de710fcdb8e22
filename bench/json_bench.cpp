// Throughput of the JSON layer on the messages the program sees: a request
// whose arguments carry one 16 MiB text, a 16 MiB request made of many small
// members, and a typical small request; plus writing and indenting.
#include <benchmark/benchmark.h>

#include <string>

#include "support/json.h"

namespace json = lorwick::support::json;

namespace {

constexpr std::size_t kBig = std::size_t{16} << 20;

// The 200 bytes held back leave room for the JSON around the text, so the whole message stays just
// under 16 MiB.
std::string bigStringRequest() {
  std::string text;
  text.reserve(kBig + 64);
  // The doubled backslashes leave JSON escapes in the text, so the parser has to decode two of
  // them per line and cannot simply copy the string.
  const std::string line =
      "Notes are written as drafts, reviewed by people and then published \\u00e9\\n";
  while (text.size() + line.size() < kBig - 200) text += line;
  return R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"create_draft",)"
         R"("arguments":{"title":"A long note","markdown":")" +
         text + R"("}}})";
}

std::string manyMembersRequest() {
  std::string items;
  items.reserve(kBig + 64);
  // The size is checked before an object is added, so the last one may pass the limit. That object
  // and the wrapper are each under 100 bytes, which keeps the total below 16 MiB.
  for (int i = 0; items.size() < kBig - 200; ++i) {
    if (i > 0) items += ',';
    items += R"({"id":)" + std::to_string(i) +
             R"(,"title":"note title","tags":["a","b"],"score":0.75,"draft":false})";
  }
  return R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"x","arguments":{"items":[)" +
         items + "]}}}";
}

const std::string kSmall =
    R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_notes",)"
    R"("arguments":{"query":"how to rotate API keys","limit":10,"trust":"verified"},)"
    R"("_meta":{"progressToken":7}}})";

// The parsed value is destroyed at the end of each iteration, so the time covers freeing it as
// well as building it. Callers pass a static text, built once even if the library runs the
// benchmark function several times.
void parseBench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ParseBigString(benchmark::State& state) {
  static const std::string text = bigStringRequest();
  parseBench(state, text);
}
BENCHMARK(BM_ParseBigString)->Unit(benchmark::kMillisecond);

void BM_ParseBigStringWithBadByte(benchmark::State& state) {
  static const std::string text = [] {
    std::string t = bigStringRequest();
    // 0xFF never occurs in valid UTF-8. It replaces a byte instead of adding one, so the size, and
    // with it the throughput, compares directly with BM_ParseBigString.
    t[t.size() / 2] = '\xFF';  // forces the repairing path
    return t;
  }();
  parseBench(state, text);
}
BENCHMARK(BM_ParseBigStringWithBadByte)->Unit(benchmark::kMillisecond);

void BM_ParseManyMembers(benchmark::State& state) {
  static const std::string text = manyMembersRequest();
  parseBench(state, text);
}
BENCHMARK(BM_ParseManyMembers)->Unit(benchmark::kMillisecond);

void BM_ParseSmall(benchmark::State& state) {
  parseBench(state, kSmall);
}
BENCHMARK(BM_ParseSmall);

void BM_WriteSmall(benchmark::State& state) {
  // Parsed once outside the loop, so only the writing is timed.
  const auto v = json::parse(kSmall);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(*v, json::Escape::kHtmlSafe);
    // Counts what was really written, since escaping can make the output differ in length from the
    // source text.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSmall);

void BM_WriteBigString(benchmark::State& state) {
  // The parse has already decoded the escapes, so the writer must escape the line feeds again.
  static const auto v = json::parse(bigStringRequest());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write(*v);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteBigString)->Unit(benchmark::kMillisecond);

// Works from the text itself, with no separate parse beforehand, and the rate counts input bytes,
// not the bytes produced.
void BM_IndentManyMembers(benchmark::State& state) {
  static const std::string text = manyMembersRequest();
  for (auto _ : state) {
    auto out = json::indent(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IndentManyMembers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
