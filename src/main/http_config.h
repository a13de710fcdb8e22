// The settings of HTTP mode, from the environment: LORWICK_HTTP switches it
// on ([host:]port to listen on), the other LORWICK_HTTP_* variables set its
// secret, allowed names and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace lorwick::app {

struct HttpConfig {
  // Where to listen: a numeric address; a bare port means 127.0.0.1.
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  bool loopback = true;  // the address is a loopback one
  // LORWICK_HTTP_SECRET, shared by the replicas; empty when unset.
  std::string secret;
  // LORWICK_HTTP_ALLOWED_HOSTS and LORWICK_HTTP_ALLOWED_ORIGINS.
  std::vector<std::string> allowedHosts;
  std::vector<std::string> allowedOrigins;
  // Limits, each from its LORWICK_HTTP_* variable.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;  // LORWICK_HTTP_MAX_BODY_BYTES
  std::size_t maxHeaderBytes = 16 * 1024;      // LORWICK_HTTP_MAX_HEADER_BYTES
  std::chrono::seconds headerTimeout{10};      // LORWICK_HTTP_HEADER_TIMEOUT
  std::chrono::seconds bodyTimeout{30};        // LORWICK_HTTP_BODY_TIMEOUT
  std::chrono::seconds idleTimeout{75};        // LORWICK_HTTP_IDLE_TIMEOUT
  std::size_t maxConnections = 4096;           // LORWICK_HTTP_MAX_CONNECTIONS
  std::size_t maxCalls = 1024;                 // LORWICK_HTTP_MAX_CALLS
  std::size_t maxCallsPerKey = 64;             // LORWICK_HTTP_MAX_CALLS_PER_KEY
};

struct HttpSettings {
  HttpConfig config;
  // Settings that were not numbers where numbers belong, each replaced by
  // its default: one text per variable, for the log.
  std::vector<std::string> warnings;
};

// nullopt when LORWICK_HTTP is unset or blank (the program serves standard
// input and output); otherwise the settings, or the text of why LORWICK_HTTP
// names nothing to listen on (the program then does not start).
std::optional<support::Result<HttpSettings>> loadHttpConfig();

// The listening address of a LORWICK_HTTP value: "8080", "127.0.0.1:8080",
// "0.0.0.0:8080", "[::1]:8080", "localhost:8080".
support::Result<HttpConfig> parseListenAddress(std::string_view value);

}  // namespace lorwick::app
