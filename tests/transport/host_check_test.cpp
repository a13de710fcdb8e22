#include "transport/host_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lorwick::transport {
namespace {

// One request against one policy. The two optionals keep a missing header apart from one that is
// present but empty.
struct Case {
  std::string what;
  bool loopback;  // the service's address
  // An entry without a port matches whatever port the request names, as "dev.box" does for
  // "dev.box:3000". An entry with a port matches that port only: "mcp.example.com:8443" refuses
  // ":443".
  std::vector<std::string> hosts;
  std::vector<std::string> origins;
  std::optional<std::string> host;    // nullopt: no Host header
  std::optional<std::string> origin;  // nullopt: no Origin header
  bool served;
};

TEST(HostCheck, LoopbackAndProxiedServices) {
  const std::vector<std::string> none;
  const std::vector<Case> cases = {
      // On loopback.
      {"localhost", true, none, none, "localhost:3000", std::nullopt, true},
      {"localhost without a port", true, none, none, "localhost", std::nullopt, true},
      {"upper-case localhost", true, none, none, "LOCALHOST:3000", std::nullopt, true},
      {"127.0.0.1", true, none, none, "127.0.0.1:3000", std::nullopt, true},
      {"elsewhere in 127/8", true, none, none, "127.4.5.6", std::nullopt, true},
      {"IPv6 loopback", true, none, none, "[::1]:3000", std::nullopt, true},
      {"no Host at all", true, none, none, std::nullopt, std::nullopt, false},
      {"a rebinding name", true, none, none, "evil.example:3000", std::nullopt, false},
      {"a name ending like localhost", true, none, none, "notlocalhost", std::nullopt, false},
      {"a subdomain of an attacker", true, none, none, "localhost.evil.example", std::nullopt,
       false},
      {"another address", true, none, none, "10.0.0.5:3000", std::nullopt, false},
      {"IPv6 without brackets", true, none, none, "::1", std::nullopt, false},
      {"IPv4 in brackets", true, none, none, "[127.0.0.1]", std::nullopt, false},
      {"user information", true, none, none, "evil@localhost", std::nullopt, false},
      {"a bad port", true, none, none, "localhost:http", std::nullopt, false},
      {"empty port", true, none, none, "localhost:", std::nullopt, false},
      {"empty", true, none, none, "", std::nullopt, false},
      {"an allowed extra name", true, {"dev.box"}, none, "dev.box:3000", std::nullopt, true},
      {"loopback origin", true, none, none, "localhost:3000", "http://localhost:5173", true},
      {"loopback origin over https", true, none, none, "127.0.0.1", "https://127.0.0.1", true},
      {"IPv6 loopback origin", true, none, none, "[::1]", "http://[::1]:8080", true},
      {"rebinding origin", true, none, none, "localhost:3000", "http://evil.example:3000", false},
      {"null origin", true, none, none, "localhost", "null", false},
      {"file origin", true, none, none, "localhost", "file://", false},
      {"origin with a path", true, none, none, "localhost", "http://localhost/x", false},
      {"allowed origin",
       true,
       none,
       {"https://app.example"},
       "localhost",
       "HTTPS://App.Example",
       true},
      // Behind a proxy, on another address.
      {"any host when none is listed", false, none, none, "mcp.example.com", std::nullopt, true},
      {"listed host", false, {"mcp.example.com"}, none, "MCP.example.com:443", std::nullopt, true},
      {"listed host and port",
       false,
       {"mcp.example.com:8443"},
       none,
       "mcp.example.com:8443",
       std::nullopt,
       true},
      {"listed host, other port",
       false,
       {"mcp.example.com:8443"},
       none,
       "mcp.example.com:443",
       std::nullopt,
       false},
      {"unlisted host", false, {"mcp.example.com"}, none, "evil.example", std::nullopt, false},
      {"loopback is not special there",
       false,
       {"mcp.example.com"},
       none,
       "localhost",
       std::nullopt,
       false},
      {"no Host there either", false, none, none, std::nullopt, std::nullopt, false},
      {"any origin is refused unless listed", false, none, none, "mcp.example.com",
       "http://localhost", false},
      {"listed origin",
       false,
       none,
       {"https://app.example"},
       "mcp.example.com",
       "https://app.example",
       true},
      {"unlisted origin",
       false,
       none,
       {"https://app.example"},
       "mcp.example.com",
       "https://app.example:444",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostPolicy p;
    p.loopback = c.loopback;
    p.hosts = c.hosts;
    p.origins = c.origins;
    // A null pointer stands for a header that was not sent. The pointers go into the current case,
    // which outlives the call.
    const auto refused =
        refuseHostOrOrigin(p, c.host ? &*c.host : nullptr, c.origin ? &*c.origin : nullptr);
    // The result holds the reason for a refusal and is empty when the request may be served, hence
    // the negation.
    EXPECT_EQ(!refused.has_value(), c.served) << refused.value_or("served");
  }
}

}  // namespace
}  // namespace lorwick::transport
