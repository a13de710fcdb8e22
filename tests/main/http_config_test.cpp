/*
 * Checks how the HTTP settings are read from the environment: the listen address, the lists of
 * hosts and origins, and the numeric limits. parseListenAddress() is tested on its own with a
 * table of values, while loadHttpConfig() is run against variables set with ::setenv, which the
 * fixture unsets before each test and restores after it. A bad address is refused with an error,
 * whereas a bad limit keeps its default and adds a warning.
 */
#include "main/http_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/saved_env.h"

namespace lorwick::app {
namespace {

// Saves the variables the tests touch and puts them back afterwards.
class HttpConfigEnv : public ::testing::Test {
 private:
  // The tests call ::setenv directly and rely on this member to undo it, so each variable they set
  // has to be in this list.
  fakes::SavedEnv saved_{"LORWICK_HTTP",
                         "LORWICK_HTTP_SECRET",
                         "LORWICK_HTTP_ALLOWED_HOSTS",
                         "LORWICK_HTTP_ALLOWED_ORIGINS",
                         "LORWICK_HTTP_MAX_BODY_BYTES",
                         "LORWICK_HTTP_MAX_HEADER_BYTES",
                         "LORWICK_HTTP_HEADER_TIMEOUT",
                         "LORWICK_HTTP_BODY_TIMEOUT",
                         "LORWICK_HTTP_IDLE_TIMEOUT",
                         "LORWICK_HTTP_MAX_CONNECTIONS",
                         "LORWICK_HTTP_MAX_CALLS",
                         "LORWICK_HTTP_MAX_CALLS_PER_KEY"};
};

// One value and its outcome: address, port and loopback are compared only when ok is true, and
// error only when it is false.
struct ListenCase {
  std::string value;
  bool ok;
  std::string address;
  int port;
  bool loopback;
  std::string error;  // a part of the refusal
};

TEST(HttpListen, AddressesAndRefusals) {
  const std::vector<ListenCase> cases = {
      {"8080", true, "127.0.0.1", 8080, true, ""},
      {"0", true, "127.0.0.1", 0, true, ""},
      {"127.0.0.1:9000", true, "127.0.0.1", 9000, true, ""},
      {"localhost:9000", true, "127.0.0.1", 9000, true, ""},
      {"LocalHost:9000", true, "127.0.0.1", 9000, true, ""},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false, ""},
      {"10.1.2.3:80", true, "10.1.2.3", 80, false, ""},
      {"[::1]:8080", true, "::1", 8080, true, ""},
      {"[::]:8080", true, "::", 8080, false, ""},
      {"65535", true, "127.0.0.1", 65535, true, ""},
      {"65536", false, "", 0, false, "\"65536\" is not a port number"},
      {"80a", false, "", 0, false, "is not a port number"},
      {"-1", false, "", 0, false, "is not a port number"},
      {"127.0.0.1:", false, "", 0, false, "\"\" is not a port number"},
      {":8080", false, "", 0, false, "name the address to listen on (0.0.0.0:8080"},
      {"example.com:80", false, "", 0, false, "\"example.com\" is not a numeric IP address"},
      {"::1:8080", false, "", 0, false, "an IPv6 address is written in brackets"},
      {"[::1]", false, "", 0, false, "is not a port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseListenAddress(c.value);
    // This has to stop the test on a mismatch, since the lines below use got.error() or the value
    // according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!c.ok) {
      // A refusal starts with the setting and the value as given, for example "LORWICK_HTTP=80a:
      // ".
      EXPECT_TRUE(got.error().message().starts_with("LORWICK_HTTP=" + c.value + ": "))
          << got.error().message();
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      continue;
    }
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->loopback, c.loopback);
  }
}

// The result has two levels: an empty outer optional means that HTTP was not asked for, and a
// filled one holds either the settings or the refusal.
TEST_F(HttpConfigEnv, UnsetOrBlankServesStandardStreams) {
  EXPECT_FALSE(loadHttpConfig().has_value());
  ::setenv("LORWICK_HTTP", "  ", 1);
  EXPECT_FALSE(loadHttpConfig().has_value());
  ::setenv("LORWICK_HTTP", "nowhere", 1);
  auto refused = loadHttpConfig();
  // "nowhere" does ask for HTTP, so the outer level is filled; the inner one is an error, and the
  // bad value is not mistaken for an unset one.
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->has_value());
}

TEST_F(HttpConfigEnv, DefaultsAndSettings) {
  ::setenv("LORWICK_HTTP", " 8080 ", 1);
  auto defaults = loadHttpConfig();
  // Both levels are checked before the double dereference below.
  ASSERT_TRUE(defaults && *defaults);
  const HttpConfig& d = (*defaults)->config;
  EXPECT_EQ(d.port, 8080);
  EXPECT_EQ(d.secret, "");
  // That is 4,194,304 bytes for a body, and 16,384 for the header in the next line.
  EXPECT_EQ(d.maxBodyBytes, 4u * 1024 * 1024);
  EXPECT_EQ(d.maxHeaderBytes, 16u * 1024);
  EXPECT_EQ(d.headerTimeout, std::chrono::seconds(10));
  EXPECT_EQ(d.bodyTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.idleTimeout, std::chrono::seconds(75));
  EXPECT_EQ(d.maxConnections, 4096u);
  EXPECT_EQ(d.maxCalls, 1024u);
  EXPECT_EQ(d.maxCallsPerKey, 64u);
  // An unset limit takes its default silently; only a bad value warns.
  EXPECT_TRUE((*defaults)->warnings.empty());

  ::setenv("LORWICK_HTTP_SECRET", " s3cret ", 1);
  ::setenv("LORWICK_HTTP_ALLOWED_HOSTS", "a.example, b.example:8443 ,", 1);
  ::setenv("LORWICK_HTTP_ALLOWED_ORIGINS", "https://app.example", 1);
  ::setenv("LORWICK_HTTP_MAX_BODY_BYTES", "1000", 1);
  ::setenv("LORWICK_HTTP_MAX_HEADER_BYTES", "2048", 1);
  ::setenv("LORWICK_HTTP_HEADER_TIMEOUT", "3", 1);
  ::setenv("LORWICK_HTTP_BODY_TIMEOUT", "4", 1);
  ::setenv("LORWICK_HTTP_IDLE_TIMEOUT", "5", 1);
  ::setenv("LORWICK_HTTP_MAX_CONNECTIONS", "6", 1);
  ::setenv("LORWICK_HTTP_MAX_CALLS", "7", 1);
  ::setenv("LORWICK_HTTP_MAX_CALLS_PER_KEY", "8", 1);
  // A second load sees the new values, so nothing is kept from the first. Each limit is given a
  // different number, so two settings read into each other's fields would show.
  auto set = loadHttpConfig();
  ASSERT_TRUE(set && *set);
  const HttpConfig& c = (*set)->config;
  EXPECT_EQ(c.secret, "s3cret");
  // Spaces around the items are trimmed, and the trailing comma adds no empty entry.
  EXPECT_EQ(c.allowedHosts, (std::vector<std::string>{"a.example", "b.example:8443"}));
  EXPECT_EQ(c.allowedOrigins, (std::vector<std::string>{"https://app.example"}));
  EXPECT_EQ(c.maxBodyBytes, 1000u);
  EXPECT_EQ(c.maxHeaderBytes, 2048u);
  EXPECT_EQ(c.headerTimeout, std::chrono::seconds(3));
  EXPECT_EQ(c.bodyTimeout, std::chrono::seconds(4));
  EXPECT_EQ(c.idleTimeout, std::chrono::seconds(5));
  EXPECT_EQ(c.maxConnections, 6u);
  EXPECT_EQ(c.maxCalls, 7u);
  EXPECT_EQ(c.maxCallsPerKey, 8u);
}

TEST_F(HttpConfigEnv, ALimitThatIsNoWholeNumberKeepsItsDefault) {
  ::setenv("LORWICK_HTTP", "8080", 1);
  // The last value is above 2^64 - 1, or 18,446,744,073,709,551,615. It is treated as no number at
  // all, unlike LORWICK_TIMEOUT, which clamps.
  for (const char* bad : {"0", "-5", "1.5", "10s", "many", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    ::setenv("LORWICK_HTTP_MAX_CALLS", bad, 1);
    ::setenv("LORWICK_HTTP_HEADER_TIMEOUT", bad, 1);
    auto got = loadHttpConfig();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->config.maxCalls, 1024u);
    EXPECT_EQ((*got)->config.headerTimeout, std::chrono::seconds(10));
    // One warning for each bad variable. The exact count also guards the indexing below, which
    // expects the header timeout first although the calls limit was set first.
    ASSERT_EQ((*got)->warnings.size(), 2u);
    EXPECT_NE((*got)->warnings[0].find("LORWICK_HTTP_HEADER_TIMEOUT is not a whole number"),
              std::string::npos)
        << (*got)->warnings[0];
    EXPECT_NE((*got)->warnings[1].find("LORWICK_HTTP_MAX_CALLS is not a whole number"),
              std::string::npos)
        << (*got)->warnings[1];
  }
}

}  // namespace
}  // namespace lorwick::app
