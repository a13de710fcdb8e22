#include "main/selftest.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "client/client.h"
#include "client/records.h"
#include "client/url.h"
#include "support/context.h"
#include "support/platform.h"
#include "support/task.h"
#include "support/text.h"

namespace lorwick::app {
namespace {

using support::Context;

constexpr std::size_t kKeyShownHead = 8;
constexpr std::size_t kKeyShownTail = 4;

constexpr std::string_view kPingPath = "/api/v1/ping";
constexpr std::string_view kSearchProbePath = "/api/v1/search?q=test&limit=1";
constexpr std::string_view kAccountPath = "/api/v1/me";

// ".5", ".000123": the fraction `frac` / 10^prec without trailing zeros, or
// nothing when it is zero.
std::string fraction(std::uint64_t frac, int prec) {
  if (frac == 0) return {};
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// Ends the deadline context however the test leaves, so its timer does not
// outlive the run.
class ContextRelease {
 public:
  explicit ContextRelease(Context::Ptr ctx) : ctx_(std::move(ctx)) {}
  ~ContextRelease() { ctx_->cancel(); }
  ContextRelease(const ContextRelease&) = delete;
  ContextRelease& operator=(const ContextRelease&) = delete;

 private:
  Context::Ptr ctx_;
};

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

support::Context::Ptr selftestDeadline(std::chrono::nanoseconds timeout,
                                       support::EventLoop* timers) {
  // An engine that got no loop fails every probe at once: there is nothing
  // for a deadline to end.
  if (timers == nullptr) return Context::withCancel(Context::background());
  // The configuration allows timeouts of some 292 years, which reach past
  // the end of the clock: such a test gets no deadline of its own.
  return Context::withTimeout(Context::background(), timeout, *timers);
}

std::string maskKey(std::string_view key) {
  if (key.size() <= kKeyShownHead + kKeyShownTail) return std::string(support::kEllipsis);
  std::string out(key.substr(0, kKeyShownHead));
  out += support::kEllipsis;
  out += key.substr(key.size() - kKeyShownTail);
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negating in unsigned arithmetic also covers the most negative count.
  std::uint64_t u =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u == 0) return "0s";
  if (u < kSecond) {
    // Below one second the largest unit that keeps an integer part is used:
    // 1.5ms, 250µs, 7ns.
    if (u < 1'000) return out + fmt::format("{}ns", u);
    if (u < 1'000'000) return out + fmt::format("{}{}\xC2\xB5s", u / 1'000, fraction(u % 1'000, 3));
    return out + fmt::format("{}{}ms", u / 1'000'000, fraction(u % 1'000'000, 6));
  }
  const std::string secondsPart =
      fmt::format("{}{}s", (u / kSecond) % 60, fraction(u % kSecond, 9));
  const std::uint64_t minutes = u / kSecond / 60;
  if (minutes == 0) return out + secondsPart;
  const std::uint64_t hours = minutes / 60;
  if (hours == 0) return out + fmt::format("{}m{}", minutes, secondsPart);
  return out + fmt::format("{}h{}m{}", hours, minutes % 60, secondsPart);
}

int runSelftest(const Config& config, const ReportSink& sink) {
  // The Client's engine runs on a loop of its own; each probe is waited for
  // here, on the calling thread.
  client::Client client(trimTrailingSlashes(config.baseURL),
                        config.hasKey ? config.apiKey : std::string(), config.timeout);
  // One deadline for the whole test, a timer of that loop: the probes share
  // it, so together they never take longer than the timeout.
  Context::Ptr ctx = selftestDeadline(config.timeout, client.loop());
  ContextRelease release(ctx);

  sink(fmt::format("base URL : {}\n", client::redactUrl(config.baseURL)));
  if (config.hasKey) {
    sink(fmt::format("api key  : {}\n", maskKey(config.apiKey)));
  } else {
    sink("api key  : (none) -- public search works; create_draft/append_section will fail\n");
  }
  sink(fmt::format("timeout  : {}\n", formatDuration(config.timeout)));

  client::pingReply ping;
  if (client::Outcome o = support::syncWait(client.GetJSON(ctx, kPingPath, ping)); !o.ok()) {
    sink(fmt::format("FAIL ping: {}\n", o.error->message()));
    return 1;
  }
  // The reply's "ok" member is not consulted: a 2xx reply that decodes is
  // proof enough that the service answers.
  sink(fmt::format("ok   ping     (version {}{})\n", ping.Version,
                   ping.Env.empty() ? "" : ", env " + ping.Env));

  client::searchProbeReply search;
  if (client::Outcome o = support::syncWait(client.GetJSON(ctx, kSearchProbePath, search));
      !o.ok()) {
    sink(fmt::format("FAIL search: {}\n", o.error->message()));
    return 1;
  }
  sink(fmt::format("ok   search   ({} hit(s) for a probe query)\n", search.Hits.size()));

  if (!config.hasKey) {
    sink(
        "\npublic reads work. Add LORWICK_KEY (Settings \xE2\x86\x92 Agent API keys) to write "
        "drafts.\n");
    return 0;
  }

  client::accountReply account;
  if (client::Outcome o = support::syncWait(client.GetJSON(ctx, kAccountPath, account)); !o.ok()) {
    sink(fmt::format("FAIL key    : {}\n", o.error->message()));
    return 1;
  }
  std::size_t active = 0;
  for (const client::keyEntry& k : account.Keys) {
    if (!k.Revoked) ++active;
  }
  sink(fmt::format("ok   key      (account {}, {} key(s) on file, {} active)\n", account.User.Uname,
                   account.Keys.size(), active));
  sink("\nall good -- wire it into your agent client (see mcp/README.md).\n");
  return 0;
}

int runSelftest(const Config& config) {
  // Through the platform layer, so a Windows console shows the report's
  // non-ASCII text as it is.
  return runSelftest(config,
                     [](std::string_view text) { (void)support::platform::writeAll(2, text); });
}

}  // namespace lorwick::app
