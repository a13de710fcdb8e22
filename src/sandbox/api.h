// The sandbox's REST API under /api/v1, independent of any HTTP library: one
// request in, one response out. It checks keys, decodes and strictly checks
// JSON bodies (unknown members are refused), applies the service's parameter
// rules and renders replies; the store applies the rules that need the data.
//
// Every failure is a JSON error body {"ok":false,"error":{"code","message",
// "hint"?}} with a 4xx status (5xx only when the storage itself fails); a
// revision conflict adds the note as it stands under "current".
//
// Thread safety: handle() may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/store.h"

namespace lorwick::sandbox {

inline constexpr std::string_view kSandboxVersion = "0.1.0";

struct ApiRequest {
  std::string method;                                      // "GET", "POST", ...
  std::string path;                                        // decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::optional<std::string> authorization;
  std::optional<std::string> ifMatch;
  std::string host;  // the Host header, for the notes' public addresses
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ApiOptions {
  std::string version = std::string(kSandboxVersion);
  std::string env = "sandbox";
};

class Api {
 public:
  Api(Store& store, ApiOptions options);
  ApiResponse handle(const ApiRequest& req) const;

  // The JSON error reply for a fault (also used for faults the HTTP layer
  // detects itself, such as an oversized request).
  static ApiResponse error(const Fault& fault, std::string_view host = {});

 private:
  Store& store_;
  ApiOptions options_;
};

}  // namespace lorwick::sandbox
