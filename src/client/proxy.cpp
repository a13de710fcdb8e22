/*
 * Decides which proxy URL a request goes through, or "" for a direct connection.
 * ProxyEnv::fromEnvironment gathers the three settings; both forms of proxyFor work from that
 * value, the string form splitting the URL and handing on to the other. The scheme picks the
 * setting, loopback hosts drop out, and the no-proxy list is checked last. Host and list entries
 * become IpAddr values where they parse as addresses, so they compare by bytes and not by
 * spelling.
 */
#include "client/proxy.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "client/url.h"
#include "support/platform.h"

namespace lorwick::client {

namespace {

// Address families of IpAddr.
constexpr int kIpv4 = 4;
constexpr int kIpv6 = 6;

// IPv4 uses only the first four bytes, so two values may be compared only once their families
// agree.
struct IpAddr {
  int family = 0;  // kIpv4 or kIpv6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddr> parseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (support::platform::parseIpv4(s, ip.bytes)) {
    ip.family = kIpv4;
    return ip;
  }
  if (support::platform::parseIpv6(s, ip.bytes)) {
    ip.family = kIpv6;
    // An IPv4-mapped address is the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      IpAddr v4;
      v4.family = kIpv4;
      std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddr& ip) {
  if (ip.family == kIpv4) return ip.bytes[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

bool sameIp(const IpAddr& a, const IpAddr& b) {
  std::size_t n = a.family == kIpv4 ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

bool inCidr(const IpAddr& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = 0;
  // Three digits are enough for 128 and keep the sum below from overflowing.
  if (bitsText.empty() || bitsText.size() > 3) return false;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  int maxBits = ip.family == kIpv4 ? 32 : 128;
  if (bits > maxBits) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; port is "" when there is none.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      std::string_view rest = s.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, ""};
    }
  }
  auto colon = s.rfind(':');
  // Only a lone colon separates a port, so a bare ::1 stays whole as the host.
  if (colon != std::string_view::npos && s.find(':') == colon) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

bool bypassesProxy(std::string_view noProxy, const UrlParts& url) {
  auto hostIp = parseIp(url.host);
  std::size_t pos = 0;
  // pos may equal the size, which reads one empty entry; after the last entry it is size + 1 and
  // the loop ends.
  while (pos <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lowerAscii(trimAscii(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIp && inCidr(*hostIp, entry)) return true;
      continue;
    }
    auto [phost, pport] = splitHostPort(entry);
    if (!pport.empty() && pport != url.port) continue;
    if (auto ip = parseIp(phost)) {
      if (hostIp && sameIp(*ip, *hostIp)) return true;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com" and matches subdomains only. A plain "example.com"
    // gains the dot too, so that "notexample.com" is no suffix match, and matchSelf lets the bare
    // name through.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchSelf = phost.front() != '.';
    if (matchSelf) phost.insert(0, ".");
    if (url.host.ends_with(phost) || (matchSelf && url.host == std::string_view(phost).substr(1))) {
      return true;
    }
  }
  return false;
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = support::platform::envValue(name); v && !v->empty()) return *v;
  }
  return "";
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnv& env, std::string_view url) {
  if (env.httpsProxy.empty() && env.httpProxy.empty()) return "";
  const auto parts = splitUrl(url);
  return proxyFor(env, parts ? &*parts : nullptr);
}

std::string proxyFor(const ProxyEnv& env, const UrlParts* parts) {
  if (parts == nullptr) return "";
  const std::string* proxy = nullptr;
  if (parts->scheme == "https") {
    proxy = &env.httpsProxy;
  } else if (parts->scheme == "http") {
    proxy = &env.httpProxy;
  }
  // Schemes other than http and https leave proxy null and go direct.
  if (proxy == nullptr || proxy->empty()) return "";
  if (parts->host == "localhost") return "";
  if (auto ip = parseIp(parts->host); ip && isLoopback(*ip)) return "";
  if (bypassesProxy(env.noProxy, *parts)) return "";
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

}  // namespace lorwick::client
