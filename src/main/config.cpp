#include "main/config.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "support/platform.h"
#include "support/text.h"
#include "tools/selection.h"

#ifndef LORWICK_DEFAULT_BASE
#error "LORWICK_DEFAULT_BASE must be defined by the build"
#endif

namespace lorwick::app {
namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 30;
// The most whole seconds whose count of nanoseconds fits in a signed 64-bit
// integer. A larger timeout is clamped to this instead of wrapping around.
constexpr std::int64_t kMaxTimeoutSeconds =
    std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// A decimal integer: an optional sign, then one or more ASCII digits and
// nothing else. Magnitudes beyond the int64 range saturate at its ends.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (!saturated && n > (kMax - digit) / 10) saturated = true;
    if (!saturated) n = n * 10 + digit;
  }
  if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
  return negative ? -n : n;
}

// The boolean spellings that the switches take, and nothing else.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == on) return true;
  }
  for (std::string_view off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == off) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string env(const char* name, std::string_view fallback) {
  const std::optional<std::string> raw = support::platform::envValue(name);
  if (!raw) return std::string(fallback);
  const std::string_view trimmed = support::trimSpace(*raw);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(trimmed);
}

Config loadConfig() {
  Config config;

  // The default applies only to an unset or blank value; a value made only
  // of "/" passes that check and ends up empty once the slashes are gone.
  config.baseURL = env("LORWICK_BASE", LORWICK_DEFAULT_BASE);
  while (!config.baseURL.empty() && config.baseURL.back() == '/') config.baseURL.pop_back();

  const std::string key = support::platform::envValue("LORWICK_KEY").value_or("");
  config.apiKey = std::string(support::trimSpace(key));
  config.hasKey = !config.apiKey.empty();

  std::int64_t seconds = parseDecimal(env("LORWICK_TIMEOUT", "30")).value_or(0);
  if (seconds < 1) seconds = kDefaultTimeoutSeconds;
  if (seconds > kMaxTimeoutSeconds) seconds = kMaxTimeoutSeconds;
  config.timeout = std::chrono::seconds(seconds);

  return config;
}

support::Result<std::optional<std::vector<std::string>>> loadToolChoice() {
  const std::string readOnlyText = env("LORWICK_READ_ONLY", "0");
  const std::optional<bool> readOnly = parseBool(readOnlyText);
  if (!readOnly) {
    return support::fail("LORWICK_READ_ONLY: invalid boolean value " +
                         support::quote(readOnlyText) +
                         "; 1 or true offers only the tools that read, 0 or false all of them");
  }
  std::optional<std::string> list = env("LORWICK_TOOLS", "");
  if (list->empty()) list.reset();
  return tools::chooseTools(*readOnly, list);
}

}  // namespace lorwick::app
