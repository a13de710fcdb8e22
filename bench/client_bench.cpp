// Client throughput, cancellation latency and connection reuse against the
// loopback fake service.
//
//   BM_ClientConcurrentGets    1,000 GETs in flight at once through one Client
//   BM_BaselineConcurrentGets  the same GETs, each thread with its own plain
//                              libcurl easy handle
//   BM_CancelLatency           cancel() of a call whose reply never comes,
//                              until Do() has returned (manual time)
//   BM_SequentialConnections   1,000 calls one after another; the counter
//                              "connections" is what the fake accepted
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/http_engine.h"
#include "fakes/fake_service.h"
#include "support/task.h"

namespace {

using lorwick::client::Client;
using lorwick::client::EngineOptions;
using lorwick::client::HttpEngine;
using lorwick::client::ProxyEnv;
using lorwick::fakes::FakeService;
using lorwick::fakes::Reply;
using lorwick::support::Context;
using namespace std::chrono_literals;

// The number of threads in one fan-out, and also the factor in each rate below, so the rates stay
// right when it is changed.
constexpr int kCalls = 1000;

// Each call builds a new engine and hands its ownership to the client, so no two benchmarks share
// an engine or its settings.
std::unique_ptr<Client> makeClient(const FakeService& svc) {
  EngineOptions opts;
  opts.timeout = 60s;
  opts.proxy = ProxyEnv{};
  return std::make_unique<Client>(svc.url(), "bench-key", std::make_unique<HttpEngine>(opts));
}

// Built on first use and kept until the process exits. The initialiser of routed runs once, after
// svc is constructed, so later callers find both routes already in place and never add them twice.
FakeService& service() {
  static FakeService svc;
  static bool routed = [] {
    svc.on("GET", "/api/v1/ping",
           Reply::json(200, R"({"ok":true,"version":"bench","env":"test"})"));
    // Only a cancel or the client's 60 s timeout can end a call to this route.
    svc.on("GET", "/never", Reply::neverAnswer());
    return true;
  }();
  (void)routed;
  return svc;
}

// Runs `call` on kCalls threads released together; returns the failures.
template <class F>
int fanOut(F&& call) {
  // The extra count is for the calling thread: 1,000 workers and this one make 1,001 arrivals. No
  // worker can begin its call until every thread has been created.
  std::latch start(kCalls + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // All threads run the same callable at once, so it must tolerate concurrent use. They also
      // hold references to the locals here, which is why the joins must come before the return.
      if (!call()) ++failures;
    });
  }
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  return failures.load();
}

void BM_ClientConcurrentGets(benchmark::State& state) {
  FakeService& svc = service();
  auto client = makeClient(svc);
  auto bg = Context::background();
  int failures = 0;
  for (auto _ : state) {
    // syncWait blocks its thread until the call is done, so having 1,000 calls in flight takes
    // 1,000 threads.
    failures += fanOut([&] {
      return lorwick::support::syncWait(client->Do(bg, "GET", "/api/v1/ping", nullptr, nullptr))
          .ok();
    });
  }
  state.counters["failures"] = failures;
  // kIsRate divides by the elapsed time: five iterations make 5,000 calls, and if they took 2 s
  // the counter shows 2,500.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time is used because the work happens on other threads, which the main thread's CPU time
// would miss.
BENCHMARK(BM_ClientConcurrentGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// libcurl takes any result other than the full byte count as a write error and aborts the
// transfer.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

void BM_BaselineConcurrentGets(benchmark::State& state) {
  FakeService& svc = service();
  // Done before any thread starts, so that no curl_easy_init has to do the global setup while
  // others race it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string url = svc.url() + "/api/v1/ping";
  int failures = 0;
  for (auto _ : state) {
    failures += fanOut([&] {
      // The handle lives for one GET, and its connection cache goes with it, so each call here
      // also pays for a new connection.
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
      CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_cleanup(h);
      // CURLE_OK only says that the transfer worked; an error status such as 500 also gives it,
      // hence the second test.
      return rc == CURLE_OK && status == 200;
    });
  }
  state.counters["failures"] = failures;
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineConcurrentGets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CancelLatency(benchmark::State& state) {
  FakeService& svc = service();
  auto client = makeClient(svc);
  auto bg = Context::background();
  for (auto _ : state) {
    auto ctx = Context::withCancel(bg);
    // Read before the thread starts. If it were read later, the new request might already be
    // counted, and the wait below would expect one more than ever comes.
    std::size_t before = svc.requestCount();
    // Carries a time taken on the calling thread itself, so the delay in waking this thread is not
    // measured.
    std::promise<std::chrono::steady_clock::time_point> returned;
    std::thread caller([&] {
      lorwick::support::syncWait(client->Do(ctx, "GET", "/never", nullptr, nullptr));
      returned.set_value(std::chrono::steady_clock::now());
    });
    // Makes sure the cancel hits a call that is already in flight. After a timeout the code still
    // goes on to cancel and join, so the thread is not left running.
    if (!svc.waitForRequests(before + 1, 10s)) state.SkipWithError("the request never arrived");
    auto t0 = std::chrono::steady_clock::now();
    ctx->cancel();
    auto t1 = returned.get_future().get();
    caller.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

// Uses its own service, because the shared one would also count the connections of the other
// benchmarks.
void BM_SequentialConnections(benchmark::State& state) {
  FakeService svc;
  svc.on("GET", "/api/v1/ping", Reply::json(200, R"({"ok":true})"));
  auto client = makeClient(svc);
  auto bg = Context::background();
  int failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      // Each call ends before the next begins, so one kept connection could serve them all: a
      // count near 1 means full reuse, near 1,000 none.
      if (!lorwick::support::syncWait(client->Do(bg, "GET", "/api/v1/ping", nullptr, nullptr)).ok())
        ++failures;
    }
  }
  state.counters["connections"] = svc.connections();
  state.counters["failures"] = failures;
  // kInvert turns the rate into seconds per call: 1,000 calls in 0.05 s give 50 microseconds.
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SequentialConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
