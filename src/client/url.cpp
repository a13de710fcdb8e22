#include "client/url.h"

#include <curl/curl.h>

namespace lorwick::client {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

std::string lowerFirst(std::string_view text) {
  std::string s(text);
  if (s.empty() || s[0] < 'A' || s[0] > 'Z') return s;
  // A first word with capitals of its own ("SSL", "OpenSSL") is a name.
  for (std::size_t i = 1; i < s.size() && s[i] != ' '; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return s;
  }
  s[0] = lowerChar(s[0]);
  return s;
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number from 0 to `max` written without leading zeros.
bool plainNumber(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s.front() == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= max;
}

// "a.b.c.d", four decimal numbers up to 255: the one IPv4 form that libcurl
// keeps as it is (it rewrites "127.1", "0x7f.0.0.1" and the like).
bool plainIpv4(std::string_view host) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = host.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!plainNumber(host.substr(0, dot), 255)) return false;
    host = part < 3 ? host.substr(dot + 1) : std::string_view();
  }
  return true;
}

// A lower-case name of letters, digits, '-' and '.', starting and ending with
// a letter or digit, with a letter that no number can contain (so libcurl
// cannot take it for an IPv4 address in another base).
bool plainName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.' ||
      host.back() == '-') {
    return false;
  }
  bool nameLetter = false;
  for (char c : host) {
    if (c >= 'a' && c <= 'z') {
      if (!(c <= 'f' || c == 'x')) nameLetter = true;
    } else if (!isDigit(c) && c != '-' && c != '.') {
      return false;
    }
  }
  return nameLetter;
}

}  // namespace

std::optional<UrlParts> splitPlainUrl(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  // Printable ASCII only: libcurl refuses spaces and control bytes, and may
  // rewrite other bytes.
  if (target.size() > kMaxPlainTarget) return std::nullopt;
  for (char c : target) {
    if (c <= ' ' || c >= 0x7f) return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port = scheme == "https" ? "443" : "80";
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port == "0" || !plainNumber(port, 65535)) return std::nullopt;
  }
  if (!plainIpv4(host) && !plainName(host)) return std::nullopt;
  return UrlParts{std::string(scheme), std::string(host), std::string(port)};
}

std::optional<UrlParts> splitUrl(std::string_view url) {
  if (auto plain = splitPlainUrl(url)) return plain;
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = lowerAscii(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      std::string_view h = part;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      p.host = lowerAscii(h);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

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
