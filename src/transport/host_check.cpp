/*
 * Decides from a request's Host and Origin whether it is served, and gives the reason when it is
 * not. The received Host and the configured host entries pass through the same splitter, so letter
 * case and port syntax are evened out before they are compared. Origins are compared as whole
 * strings, except that the loopback test strips the scheme and splits the rest like a Host. Host
 * is judged first, and Origin counts only once Host has passed.
 */
#include "transport/host_check.h"

#include <algorithm>

#include "support/platform.h"
#include "support/text.h"

namespace lorwick::transport {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct HostPort {
  std::string host;  // lower case; an IPv6 address keeps its brackets
  std::string port;  // "" when none was given
};

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt for anything else.
std::optional<HostPort> splitHost(std::string_view text) {
  if (text.empty()) return std::nullopt;
  HostPort hp;
  std::string_view rest;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = lower(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    // Without a colon the position is npos and substr takes the whole text. "LocalHost:80" gives
    // the host "localhost" and the rest ":80".
    hp.host = lower(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (hp.host.empty() || hp.host == "[]") return std::nullopt;
  if (!rest.empty()) {
    // A colon and one to five digits: ":8080" passes, ":" and ":123456" do not. The port stays
    // text, so later comparisons are by digits, not by value.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    hp.port = std::string(rest);
  }
  for (char c : hp.host) {
    // No white space, no user information, no path: a bare host.
    if (c <= ' ' || c == '@' || c == '/' || c == '\\' || c == '?' || c == '#' || c == 0x7f)
      return std::nullopt;
  }
  return hp;
}

bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  } else if (bare.find(':') != std::string::npos) {
    return false;  // an IPv6 address outside brackets is no host
  }
  const auto addr = support::platform::socketAddress(bare, 0);
  return addr && addr->loopback && (addr->ipv6 == (host.front() == '['));
}

bool listedHost(const std::vector<std::string>& hosts, const HostPort& hp) {
  for (const std::string& entry : hosts) {
    const auto e = splitHost(entry);
    // An entry that does not split matches nothing. The entry "a" matches "a:80", but the entry
    // "a:80" does not match a plain "a", whose port is empty.
    if (e && e->host == hp.host && (e->port.empty() || e->port == hp.port)) return true;
  }
  return false;
}

bool listedOrigin(const std::vector<std::string>& origins, const std::string& origin) {
  const std::string o = lower(origin);
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& entry) { return lower(entry) == o; });
}

bool loopbackOrigin(const std::string& origin) {
  const std::string o = lower(origin);
  // A view into `o`, which must therefore stay alive and unchanged until the split below is done.
  std::string_view rest;
  if (o.starts_with("http://")) {
    rest = std::string_view(o).substr(7);
  } else if (o.starts_with("https://")) {
    rest = std::string_view(o).substr(8);
  } else {
    return false;
  }
  // A path after the host, even a lone "/", makes the split fail, so such an origin is not a
  // loopback one.
  const auto hp = splitHost(rest);
  return hp && loopbackHost(hp->host);
}

}  // namespace

std::optional<std::string> refuseHostOrOrigin(const HostPolicy& policy, const std::string* host,
                                              const std::string* origin) {
  if (host == nullptr) return "the request names no host";
  const auto hp = splitHost(*host);
  if (!hp) return "the request's host is not a host name";
  if (policy.loopback) {
    if (!loopbackHost(hp->host) && !listedHost(policy.hosts, *hp))
      return "the host is not this machine's loopback";
  } else if (!policy.hosts.empty() && !listedHost(policy.hosts, *hp)) {
    return "the host is not one this service is reached by";
  }
  if (origin == nullptr) return std::nullopt;
  if (listedOrigin(policy.origins, *origin)) return std::nullopt;
  if (policy.loopback && loopbackOrigin(*origin)) return std::nullopt;
  return "requests from this origin are not served";
}

}  // namespace lorwick::transport
