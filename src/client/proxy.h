// Proxy choice for the HTTP engine: the proxy settings read from the
// environment, and which proxy (if any) one URL goes through.
//
// Thread safety: pure functions over values; ProxyEnv::fromEnvironment reads
// the environment, which the program never changes, so any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/url.h"

namespace lorwick::client {

// The proxy settings of the environment: HTTPS_PROXY / https_proxy,
// HTTP_PROXY / http_proxy and NO_PROXY / no_proxy, the upper-case name
// winning when both are set and non-empty.
struct ProxyEnv {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;

  static ProxyEnv fromEnvironment();
};

// The proxy URL to use for `url` ("" for a direct connection). Loopback
// addresses and "localhost" always go direct; NO_PROXY entries are "*", host
// names (matching the name and its subdomains; a leading "." or "*." matches
// subdomains only), IP addresses and CIDR ranges, each optionally with a
// ":port". A proxy given without a scheme is taken as http://.
std::string proxyFor(const ProxyEnv& env, std::string_view url);
// The same for a URL already split (null when it could not be parsed).
std::string proxyFor(const ProxyEnv& env, const UrlParts* parts);

}  // namespace lorwick::client
