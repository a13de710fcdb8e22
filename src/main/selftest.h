// Self-test mode: checks the configured base URL and API key against the
// service with up to three read-only probes (ping, a search, and with a key
// the account) and prints a short report, one line per step, on standard
// error. Nothing is written to standard output and nothing is read from
// standard input.
//
// Thread safety: runSelftest is a one-shot routine of the start-up thread; it
// owns its client and its deadline. The formatting helpers are pure functions.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "main/config.h"
#include "support/context.h"
#include "support/event_loop.h"

namespace lorwick::app {

// Receives each piece of the report as soon as it is known, so a user watching
// a slow service sees the header before the probes finish.
using ReportSink = std::function<void(std::string_view text)>;

// Runs the self-test with the report on standard error and returns the exit
// status: 0 when every probe passed, 1 at the first failure.
int runSelftest(const Config& config);

// The same, with the report going to `sink`.
int runSelftest(const Config& config, const ReportSink& sink);

// The context that bounds one whole self-test: it ends `timeout` from now, by
// a timer of `timers` (the loop of the test's Client), or never when that
// moment lies beyond the clock's range or there is no loop.
support::Context::Ptr selftestDeadline(std::chrono::nanoseconds timeout,
                                       support::EventLoop* timers);

// The key as the report shows it: its first 8 and last 4 bytes around "…" for
// a key longer than 12 bytes, "…" alone otherwise. Never call it with an empty
// key: the report says "(none)" for that.
std::string maskKey(std::string_view key);

// A duration as the report shows it: "30s", "1m30s", "1h0m0s", "25h0m0s";
// fractions of a second as "1.5s", below one second in "ms", "µs" or "ns",
// zero as "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace lorwick::app
