// URLs as the client reads and shows them: the pieces the HTTP engine needs
// (scheme, host, port), and URLs as they may be shown in error texts, log
// records and the self-test report.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::client {

// The pieces of a URL that the engine needs, read with libcurl's URL parser.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

// The longest path and query of a URL read without libcurl (splitPlainUrl).
inline constexpr std::size_t kMaxPlainTarget = 65536;

// Empty when libcurl's parser refuses the URL.
std::optional<UrlParts> splitUrl(std::string_view url);

// The same pieces for a URL of the plain shape the client builds itself,
// read without libcurl: "http://" or "https://", a lower-case host name or
// dotted-quad address, an optional port from 1 to 65535 without leading
// zeros, and a target of printable ASCII. libcurl's parser accepts every such
// URL and reads the same pieces from it. Empty for any other URL, which only
// means that libcurl must judge it.
std::optional<UrlParts> splitPlainUrl(std::string_view url);

// The URL with the password of its user information, if any, replaced by
// "***" ("http://user:***@host/x"); everything else is left exactly as given.
// A user name alone is kept: it is not a secret.
std::string redactUrl(std::string_view url);

// ASCII case folding and trimming for URL parts and header text: other bytes
// are left as they are.
inline char lowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowerAscii(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// `s` without leading spaces and tabs, and without trailing spaces, tabs, CR
// and LF.
std::string_view trimAscii(std::string_view s);

// libcurl's own messages start with a capital ("Failed to connect ..."); the
// program's error phrases are lower case. Acronyms such as "SSL" stay.
std::string lowerFirst(std::string_view text);

}  // namespace lorwick::client
