#include "main/http_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "main/config.h"
#include "support/platform.h"
#include "support/text.h"

namespace lorwick::app {

namespace {

// A whole number of 1 or more, in decimal ASCII digits only.
std::optional<std::uint64_t> positive(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n >= 1 ? std::optional<std::uint64_t>(n) : std::nullopt;
}

template <class T>
void number(const char* name, T& field, std::uint64_t most, std::vector<std::string>& warnings) {
  const std::string raw = env(name, "");
  if (raw.empty()) return;
  const auto n = positive(raw);
  if (!n || *n > most) {
    warnings.push_back(fmt::format("{} is not a whole number from 1 to {}: {} is used", name, most,
                                   static_cast<std::uint64_t>(field)));
    return;
  }
  field = static_cast<T>(*n);
}

void seconds(const char* name, std::chrono::seconds& field, std::vector<std::string>& warnings) {
  std::uint64_t s = static_cast<std::uint64_t>(field.count());
  number(name, s, 24 * 3600, warnings);
  field = std::chrono::seconds(static_cast<std::int64_t>(s));
}

std::vector<std::string> list(const char* name) {
  return support::splitList(env(name, ""));
}

}  // namespace

support::Result<HttpConfig> parseListenAddress(std::string_view value) {
  HttpConfig c;
  std::string_view host;
  std::string_view port = value;
  if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (host.empty()) {
      return support::fail(fmt::format(
          "LORWICK_HTTP={}: name the address to listen on (0.0.0.0{} for every interface)", value,
          value));
    }
  }
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  const unsigned long n = digits ? std::stoul(std::string(port)) : 0;
  if (!digits || n > 65535) {
    return support::fail(
        fmt::format("LORWICK_HTTP={}: {} is not a port number", value, support::quote(port)));
  }
  c.port = static_cast<std::uint16_t>(n);
  if (!host.empty()) {
    std::string address(host);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
      return support::fail(fmt::format(
          "LORWICK_HTTP={}: an IPv6 address is written in brackets, as [::1]:8080", value));
    }
    if (support::toLower(address) == "localhost") address = "127.0.0.1";
    const auto addr = support::platform::socketAddress(address, c.port);
    if (!addr) {
      return support::fail(
          fmt::format("LORWICK_HTTP={}: {} is not a numeric IP address (or localhost)", value,
                      support::quote(host)));
    }
    c.address = address;
    c.loopback = addr->loopback;
  }
  return c;
}

std::optional<support::Result<HttpSettings>> loadHttpConfig() {
  const std::string listen = env("LORWICK_HTTP", "");
  if (listen.empty()) return std::nullopt;
  auto parsed = parseListenAddress(listen);
  if (!parsed) return support::Result<HttpSettings>(std::unexpected(parsed.error()));
  HttpSettings s;
  s.config = std::move(*parsed);
  HttpConfig& c = s.config;
  c.secret = env("LORWICK_HTTP_SECRET", "");
  c.allowedHosts = list("LORWICK_HTTP_ALLOWED_HOSTS");
  c.allowedOrigins = list("LORWICK_HTTP_ALLOWED_ORIGINS");
  constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
  number("LORWICK_HTTP_MAX_BODY_BYTES", c.maxBodyBytes, kBytes, s.warnings);
  number("LORWICK_HTTP_MAX_HEADER_BYTES", c.maxHeaderBytes, 1024 * 1024, s.warnings);
  seconds("LORWICK_HTTP_HEADER_TIMEOUT", c.headerTimeout, s.warnings);
  seconds("LORWICK_HTTP_BODY_TIMEOUT", c.bodyTimeout, s.warnings);
  seconds("LORWICK_HTTP_IDLE_TIMEOUT", c.idleTimeout, s.warnings);
  number("LORWICK_HTTP_MAX_CONNECTIONS", c.maxConnections, 1'000'000, s.warnings);
  number("LORWICK_HTTP_MAX_CALLS", c.maxCalls, 1'000'000, s.warnings);
  number("LORWICK_HTTP_MAX_CALLS_PER_KEY", c.maxCallsPerKey, 1'000'000, s.warnings);
  return s;
}

}  // namespace lorwick::app
