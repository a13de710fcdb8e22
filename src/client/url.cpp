#include "client/url.h"

namespace lorwick::client {

std::string redactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t authStart = scheme + 3;
  std::size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  // The host follows the last '@'; the password follows the first ':' before it.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, authStart + colon + 1));
  out += "***";
  out += url.substr(authStart + at);
  return out;
}

}  // namespace lorwick::client
