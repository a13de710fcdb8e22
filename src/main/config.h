// Configuration from the environment, read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lorwick::app {

struct Config {
  std::string baseURL;  // without trailing "/"
  std::string apiKey;   // trimmed; empty means none
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
  bool hasKey = false;
};

// The variable's value with leading and trailing (Unicode) white space
// removed, or `fallback` when that leaves nothing or the variable is unset.
std::string env(const char* name, std::string_view fallback);

// Never fails: every bad value falls back to its default.
Config loadConfig();

}  // namespace lorwick::app
