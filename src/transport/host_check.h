// The Host and Origin checks of the HTTP service, against DNS rebinding: a
// web page that gets a browser to send requests to the service under a name
// the attacker controls shows that name in Host and its own origin in
// Origin.
//
// On a loopback address, Host must name the loopback (localhost, 127.x.y.z,
// [::1]) or one of the allowed hosts, and Origin, when there is one, must be
// a loopback origin or one of the allowed origins. On any other address the
// allowed hosts, when given, are the only Host values served (behind a proxy:
// the names it is reached by), and Origin, when there is one, must be one of
// the allowed origins: a browser page is served only where it is named.
// Forwarded headers (X-Forwarded-*, Forwarded) are never looked at.
//
// Thread safety: a HostPolicy is a plain value; the check is a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lorwick::transport {

struct HostPolicy {
  bool loopback = true;  // served on a loopback address only
  // "name" (any port) or "name:port", compared without regard to case;
  // IPv6 addresses in brackets.
  std::vector<std::string> hosts;
  // "scheme://host" or "scheme://host:port", compared without regard to
  // case.
  std::vector<std::string> origins;
};

// Why a request with these Host and Origin headers (null: absent) is
// refused, or nullopt when it is served.
std::optional<std::string> refuseHostOrOrigin(const HostPolicy& policy, const std::string* host,
                                              const std::string* origin);

}  // namespace lorwick::transport
