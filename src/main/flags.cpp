/*
 * Turns command-line words into a decision for the caller: switch values to use, or an exit status
 * with text to print. One left-to-right pass splits each word into dashes, name and optional
 * value, then stores the boolean through a pointer into the result. Rejections go through fail,
 * which builds a fresh result, so switches set by earlier words are dropped.
 */
#include "main/flags.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "support/text.h"

namespace lorwick::app {
namespace {

// Accepted spellings of a boolean value given as "-name=value".
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  for (std::string_view t : kTrue) {
    if (v == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (v == f) return false;
  }
  // Matching is exact, so "tRUE" or an empty value ends here, distinct from a valid false.
  return std::nullopt;
}

SwitchParse fail(std::string_view programName, std::string line) {
  SwitchParse out;
  out.exit = true;
  out.exitStatus = 2;
  out.errText = std::move(line);
  out.errText.push_back('\n');
  out.errText.append(usageText(programName));
  return out;
}

}  // namespace

std::string usageText(std::string_view programName) {
  // Switches in alphabetical order; both default to off, so no defaults are
  // shown.
  return fmt::format(
      "Usage of {}:\n"
      "  -selftest\n"
      "    \tverify the base URL and API key, then exit\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      programName);
}

SwitchParse parseSwitches(std::string_view programName, std::span<const std::string_view> words) {
  SwitchParse out;
  for (std::string_view word : words) {
    // The size test runs first, so an empty word stops parsing before any indexing.
    if (word.size() < 2 || word[0] != '-') break;  // a positional word or a lone "-"
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break;  // "--" ends the switches
    }
    std::string_view name = word.substr(dashes);
    // Rejects "---version" (name "-version") and "-=1" (name "=1").
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(programName, fmt::format("bad flag syntax: {}", word));
    }
    bool hasValue = false;
    std::string_view value;
    // The name cannot start with "=", so the search begins at its second byte.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      // Taken before name is shortened: "selftest=0" yields "0", then "selftest".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "version") {
      target = &out.switches.version;
    } else if (name == "selftest") {
      target = &out.switches.selftest;
    } else if (name == "h" || name == "help") {
      out.exit = true;
      out.exitStatus = 0;
      out.errText = usageText(programName);
      return out;
    } else {
      return fail(programName, fmt::format("flag provided but not defined: -{}", name));
    }
    // The next word is never consumed as a value: "-version false" sets version, then stops at
    // "false".
    if (!hasValue) {
      *target = true;
      continue;
    }
    // Repeats overwrite: "-selftest -selftest=f" ends false.
    const std::optional<bool> b = parseBool(value);
    if (!b) {
      return fail(programName, fmt::format("invalid boolean value {} for -{}: parse error",
                                           support::quote(value), name));
    }
    *target = *b;
  }
  return out;
}

}  // namespace lorwick::app
