// Per-call costs of the tools layer that do not involve the service: reading,
// checking and decoding a call's arguments against a prepared schema, and the
// shared helpers on large inputs.
#include <benchmark/benchmark.h>

#include <string>

#include "support/json.h"
#include "tools/arguments.h"
#include "tools/outcome.h"
#include "tools/schema_check.h"

namespace {

using namespace lorwick;

void BM_SearchArguments(benchmark::State& state) {
  // Preparing the schema and parsing the JSON happen once, before the loop, so only parseArguments
  // and the result's destruction are timed.
  const tools::SchemaCheck check =
      tools::SchemaCheck::prepare(tools::inputSchema<tools::searchIn>());
  auto args = support::json::parse(
      R"({"query":"timing closure","scope":"mine","tag":"STA","limit":20.0,"format":"md","budget":3000})");
  for (auto _ : state) {
    auto in = tools::parseArguments<tools::searchIn>(check, *args);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_SearchArguments);

void BM_UpdateArgumentsWithLists(benchmark::State& state) {
  const tools::SchemaCheck check =
      tools::SchemaCheck::prepare(tools::inputSchema<tools::updateIn>());
  std::string text =
      R"({"note":"42-title","markdown":")" + std::string(16384, 'm') + R"(","tags":[)";
  // Puts a comma before every tag but the first: "tag0","tag1" and so on up to "tag49".
  for (int i = 0; i < 50; ++i) text += (i ? ",\"tag" : "\"tag") + std::to_string(i) + "\"";
  text += R"(],"rev":7})";
  auto args = support::json::parse(text);
  for (auto _ : state) {
    auto in = tools::parseArguments<tools::updateIn>(check, *args);
    benchmark::DoNotOptimize(in);
  }
}
BENCHMARK(BM_UpdateArgumentsWithLists);

void BM_ParseNoteIDLongRun(benchmark::State& state) {
  // Even the shorter run, 20 nines, is past the unsigned 64-bit maximum of 18446744073709551615.
  // The run of 100000 shows how the time grows with the length.
  const std::string ref = "x/n/" + std::string(static_cast<std::size_t>(state.range(0)), '9');
  for (auto _ : state) {
    auto id = tools::parseNoteID(ref);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ParseNoteIDLongRun)->Arg(20)->Arg(100000);

void BM_PrettyJSON64KiB(benchmark::State& state) {
  std::string body = "{\"hits\":[";
  while (body.size() < 65536) body += R"({"id":12,"title":"some title","tags":["a","b"]},)";
  // Every hit ends in a comma, so the last one is overwritten with the closing bracket. With 9
  // bytes in front and 48 per hit, the loop stops after 1366 hits, and the finished body is 65578
  // bytes.
  body.back() = ']';
  body += '}';
  for (auto _ : state) {
    auto text = tools::prettyJSON(body);
    benchmark::DoNotOptimize(text);
  }
  // The rate is per byte of compact input, not of the text produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PrettyJSON64KiB);

}  // namespace

BENCHMARK_MAIN();
