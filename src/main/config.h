// Configuration from the environment, read once at start-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace lorwick::app {

struct Config {
  std::string baseURL;  // without trailing "/"
  std::string apiKey;   // trimmed; empty means none
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  bool hasKey = false;
  // The tools to offer, in catalogue order; nullopt offers all nine. Set by
  // start-up from loadToolChoice.
  std::optional<std::vector<std::string>> tools;
};

// The variable's value with leading and trailing (Unicode) white space
// removed, or `fallback` when that leaves nothing or the variable is unset.
std::string env(const char* name, std::string_view fallback);

// Never fails: every bad value falls back to its default.
Config loadConfig();

// The tools to offer, from LORWICK_READ_ONLY (a boolean as the switches take
// one: 1, t, T, TRUE, true, True or their 0/f/false forms; blank is off) and
// LORWICK_TOOLS (a comma-separated list of tool names). Unlike the other
// settings a wrong value here is not replaced by a default, since that would
// offer tools that the user meant to withhold: it fails with the text to
// show, and the program does not start.
support::Result<std::optional<std::vector<std::string>>> loadToolChoice();

}  // namespace lorwick::app
