// Round trips through the whole program: the built lorwick-mcp runs as a child
// process and answers over pipes, exactly as an MCP client's host would drive
// it. Measures the time from writing one request line to reading its answer.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes/process.h"

namespace {

using lorwick::fakes::ChildProcess;
using lorwick::fakes::ProcessSpec;

void pingRoundTrip(benchmark::State& state) {
  ProcessSpec spec;
  spec.program = LORWICK_BINARY;
  spec.setEnv = {{"LORWICK_BASE", "http://127.0.0.1:9"}};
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
    const std::string ping =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":"ping"})" + "\n";
    if (!child->write(ping) || !child->readLine()) {
      state.SkipWithError("no answer to ping");
      break;
    }
  }
  child->closeStdin();
  child->finish();
}
BENCHMARK(pingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
