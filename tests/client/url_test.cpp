#include "client/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lorwick::client {
namespace {

TEST(RedactUrl, MasksOnlyThePassword) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@host", "http://user:***@host"},
      {"https://user:pw@host:8443/api?x=1#f", "https://user:***@host:8443/api?x=1#f"},
      {"http://user:p@ss:w@host/", "http://user:***@host/"},  // the host follows the last '@'
      {"http://user:@host", "http://user:***@host"},
      {"http://:pw@host", "http://:***@host"},
      {"http://user@host:80/", "http://user@host:80/"},  // no password
      {"http://host:80/a@b:c", "http://host:80/a@b:c"},  // '@' and ':' in the path only
      {"http://host/?u=a:b@c", "http://host/?u=a:b@c"},
      {"example.com", "example.com"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactUrl(c.in), c.out);
  }
}

// What libcurl's own parser reads from `url`, the way splitUrl() reads it.
std::optional<UrlParts> curlParts(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = lowerAscii(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = lowerAscii(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = part;
    curl_free(part);
    out = p;
  }
  curl_url_cleanup(u);
  return out;
}

void expectSameAsCurl(const std::string& url, const UrlParts& plain) {
  SCOPED_TRACE(url);
  auto viaCurl = curlParts(url);
  ASSERT_TRUE(viaCurl.has_value()) << "libcurl refuses a URL read as plain";
  EXPECT_EQ(plain.scheme, viaCurl->scheme);
  EXPECT_EQ(plain.host, viaCurl->host);
  EXPECT_EQ(plain.port, viaCurl->port);
}

TEST(SplitPlainUrl, ReadsThePlainShapeAndLeavesTheRestToLibcurl) {
  struct Case {
    std::string url;
    std::optional<UrlParts> parts;  // empty: not plain, libcurl must judge it
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/api/v1/notes/42", UrlParts{"http", "127.0.0.1", "8080"}},
      {"https://kb.example.com/api?q=a%20b#top", UrlParts{"https", "kb.example.com", "443"}},
      {"http://localhost", UrlParts{"http", "localhost", "80"}},
      {"http://my-host:65535?x", UrlParts{"http", "my-host", "65535"}},
      {"https://10.0.0.255:1#f", UrlParts{"https", "10.0.0.255", "1"}},
      // IPv4 forms libcurl rewrites, and names that read as numbers
      {"http://127.1/", std::nullopt},
      {"http://0x7f.0.0.1/", std::nullopt},
      {"http://010.0.0.1/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://abc.de/", std::nullopt},
      // other shapes
      {"HTTP://host/", std::nullopt},
      {"http://Host/", std::nullopt},
      {"http://user:pw@host/", std::nullopt},
      {"http://[::1]:80/", std::nullopt},
      {"http://host:/", std::nullopt},
      {"http://host:0/", std::nullopt},
      {"http://host:080/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host/a b", std::nullopt},
      {"http://host/\x7f", std::nullopt},
      {"http://host/caf\xc3\xa9", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://.host/", std::nullopt},
      {"http://host-/", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"host/path", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = splitPlainUrl(c.url);
    ASSERT_EQ(got.has_value(), c.parts.has_value());
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.parts->scheme);
    EXPECT_EQ(got->host, c.parts->host);
    EXPECT_EQ(got->port, c.parts->port);
    expectSameAsCurl(c.url, *got);
  }
}

// Whatever the fast reading accepts, libcurl accepts too and reads alike: URLs
// made from the characters that matter, many of them not plain at all.
TEST(SplitPlainUrl, AgreesWithLibcurlOnRandomUrls) {
  std::mt19937 rng(20261217);
  const std::string hostChars = "0123456789abcfgxz.-:@[]_A%";
  const std::string targetChars = "/?#az09%.~ \t\x80:@[]";
  const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "ftp://", "http:/"};
  int plain = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string url = schemes[rng() % schemes.size()];
    const int hostLen = static_cast<int>(rng() % 16);
    for (int k = 0; k < hostLen; ++k) url += hostChars[rng() % hostChars.size()];
    const int targetLen = static_cast<int>(rng() % 8);
    for (int k = 0; k < targetLen; ++k) url += targetChars[rng() % targetChars.size()];
    if (auto got = splitPlainUrl(url)) {
      ++plain;
      expectSameAsCurl(url, *got);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The generator must reach the fast path often enough to mean something.
  EXPECT_GT(plain, 200) << plain;
}

}  // namespace
}  // namespace lorwick::client
