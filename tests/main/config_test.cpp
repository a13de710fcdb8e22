/*
 * Checks how env() and loadConfig() turn environment variables into settings. Each test walks a
 * table of raw values: it puts one into the environment, reads the setting afresh and compares,
 * with the value as the trace so that a failure names its row. The fixture unsets the variables
 * before a test's body runs, so the tester's own settings do not reach it.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/saved_env.h"

namespace lorwick::app {
namespace {

using fakes::Setting;

// Saves the variables the tests touch and puts them back afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  static void put(const char* name, const Setting& value) { fakes::putEnv(name, value); }

 private:
  // A variable that a test puts must be listed here, or its last value stays in the process for
  // later tests.
  fakes::SavedEnv saved_{"LORWICK_BASE", "LORWICK_KEY", "LORWICK_TIMEOUT", "LORWICK_CONFIG_TEST"};
};

TEST_F(ConfigEnv, EnvTrimsAndFallsBack) {
  struct Case {
    Setting value;
    std::string want;
  };
  // Trimming covers Unicode spaces in UTF-8 as well: the last row wraps "a b" in U+2029 and
  // U+0085. Its literal is split because a hex escape would take the letter a as one more digit.
  const std::vector<Case> cases = {
      {std::nullopt, "fallback"},
      {"", "fallback"},
      {" \t\n", "fallback"},
      {"\xE3\x80\x80\xC2\xA0", "fallback"},  // U+3000 and U+00A0 only
      {"  value  ", "value"},
      {"\xE2\x80\xA9"
       "a b\xC2\x85",
       "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    put("LORWICK_CONFIG_TEST", c.value);
    EXPECT_EQ(env("LORWICK_CONFIG_TEST", "fallback"), c.want);
  }
}

TEST_F(ConfigEnv, Timeout) {
  // The most whole seconds that fit as nanoseconds: 2^63 - 1 is 9,223,372,036,854,775,807.
  constexpr std::int64_t kMaxSeconds = 9'223'372'036;
  struct Case {
    Setting value;
    std::int64_t seconds;
  };
  // Text that is not a positive whole decimal number gives the default of 30. Only large positive
  // numbers are clamped; a hugely negative one falls back like -5.
  const std::vector<Case> cases = {
      {std::nullopt, 30},
      {"", 30},
      {"   ", 30},
      {"45", 45},
      {"+45", 45},
      {" 45 ", 45},
      {"\xE3\x80\x80"
       "45\t",
       45},
      {"007", 7},
      {"1", 1},
      {"0", 30},
      {"-0", 30},
      {"-5", 30},
      {"abc", 30},
      {"1.5", 30},
      {"10s", 30},
      {"4 5", 30},
      {"1_000", 30},
      {"0x10", 30},
      {"+", 30},
      {"-", 30},
      {"++5", 30},
      {"\xD9\xA4\xD9\xA5", 30},  // Arabic-Indic digits are not ASCII digits
      {"9223372036", kMaxSeconds},
      // Beyond what a signed 64-bit count of nanoseconds can hold: clamped.
      {"9223372037", kMaxSeconds},
      {"9223372036854775807", kMaxSeconds},
      {"99999999999999999999999999", kMaxSeconds},
      {"-99999999999999999999999999", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    put("LORWICK_TIMEOUT", c.value);
    const Config config = loadConfig();
    // The largest product is 9,223,372,036,000,000,000, so the test's own arithmetic stays within
    // 64 bits.
    EXPECT_EQ(config.timeout.count(), c.seconds * 1'000'000'000);
  }
}

TEST_F(ConfigEnv, BaseURL) {
  const std::string kDefault = LORWICK_DEFAULT_BASE;
  // The rows expect the built-in default unchanged, which only makes sense if it is not empty and
  // has no trailing slash to strip.
  ASSERT_FALSE(kDefault.empty());
  ASSERT_NE(kDefault.back(), '/');
  struct Case {
    Setting value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {" \t ", kDefault},
      {"https://kb.example", "https://kb.example"},
      {"https://kb.example/", "https://kb.example"},
      {"https://kb.example///", "https://kb.example"},
      {" http://127.0.0.1:8080/api/ \n", "http://127.0.0.1:8080/api"},
      {"https://kb.example/a/b", "https://kb.example/a/b"},
      // Only slashes: not blank, so no default, and nothing is left.
      {"///", ""},
      {" / ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    put("LORWICK_BASE", c.value);
    EXPECT_EQ(loadConfig().baseURL, c.want);
  }
}

TEST_F(ConfigEnv, Key) {
  struct Case {
    Setting value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},
      {"  qk_live_123\n", "qk_live_123"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    put("LORWICK_KEY", c.value);
    const Config config = loadConfig();
    EXPECT_EQ(config.apiKey, c.want);
    // hasKey follows the trimmed key, so a variable set to blanks counts as no key.
    EXPECT_EQ(config.hasKey, !c.want.empty());
  }
}

}  // namespace
}  // namespace lorwick::app
