// Round trips through the whole program: the built lorwick-mcp runs as a child
// process and answers over pipes, exactly as an MCP client's host would drive
// it. Measures the time from writing one request line to reading its answer:
// a ping, and a search_notes call against the loopback fake service, beside
// the bare HTTP exchange that search makes (through the same Client code, in
// this process), so the difference is what a tool call adds.
#include <benchmark/benchmark.h>

#include <string>

#include "client/client.h"
#include "fakes/fake_service.h"
#include "fakes/process.h"
#include "support/task.h"

namespace {

using lorwick::fakes::ChildProcess;
using lorwick::fakes::FakeService;
using lorwick::fakes::ProcessSpec;
using lorwick::fakes::Reply;

constexpr const char* kDigest = "## STA timing\n\n- note 42 (verified): setup and hold checks\n";

// Starts the program against `base`, completes the handshake, then times one
// request line per iteration (`request` gets the id spliced in).
void roundTrips(benchmark::State& state, const std::string& base, const std::string& request) {
  ProcessSpec spec;
  spec.program = LORWICK_BINARY;
  spec.setEnv = {{"LORWICK_BASE", base}};
  auto child = ChildProcess::start(spec);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  if (!child->write(init) || !child->readLine()) {
    state.SkipWithError("no answer to initialize");
    return;
  }
  long id = 1;
  for (auto _ : state) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + request + "\n";
    if (!child->write(line) || !child->readLine()) {
      state.SkipWithError("no answer");
      break;
    }
  }
  child->closeStdin();
  child->finish();
}

void pingRoundTrip(benchmark::State& state) {
  roundTrips(state, "http://127.0.0.1:9", R"(,"method":"ping"})");
}
BENCHMARK(pingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void searchCallRoundTrip(benchmark::State& state) {
  FakeService svc;
  svc.on("GET", "/api/v1/search", Reply::text(200, "text/markdown", kDigest));
  roundTrips(
      state, svc.url(),
      R"(,"method":"tools/call","params":{"name":"search_notes","arguments":{"query":"STA"}}})");
}
BENCHMARK(searchCallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The HTTP exchange alone, as search_notes makes it.
void bareSearchExchange(benchmark::State& state) {
  FakeService svc;
  svc.on("GET", "/api/v1/search", Reply::text(200, "text/markdown", kDigest));
  const lorwick::client::Client client(svc.url(), "", std::chrono::seconds(30));
  const auto ctx = lorwick::support::Context::background();
  for (auto _ : state) {
    auto outcome = lorwick::support::syncWait(
        client.Do(ctx, "GET", "/api/v1/search?format=md&q=STA", nullptr, nullptr));
    if (!outcome.ok()) {
      state.SkipWithError(outcome.error->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(bareSearchExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
