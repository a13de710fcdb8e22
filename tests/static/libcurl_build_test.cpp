// The libcurl that the static program links (scripts/deps.sh static): HTTP
// and HTTPS only, with OpenSSL, HTTP/2, gzip and the threaded resolver (whose
// getaddrinfo the program answers with c-ares), and nothing else; no trust
// store fixed at build time.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {

const curl_version_info_data& info() {
  static const curl_version_info_data* data = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return curl_version_info(CURLVERSION_NOW);
  }();
  return *data;
}

TEST(StaticLibcurl, SpeaksHttpAndHttpsOnly) {
  std::set<std::string> protocols;
  for (const char* const* p = info().protocols; *p != nullptr; ++p) protocols.insert(*p);
  EXPECT_EQ(protocols, (std::set<std::string>{"http", "https"}));
}

TEST(StaticLibcurl, HasWhatTheProgramUsesAndNothingElse) {
  struct Feature {
    const char* name;
    int bit;
    bool wanted;
  };
  const Feature features[] = {
      {"SSL", CURL_VERSION_SSL, true},
      {"HTTP2", CURL_VERSION_HTTP2, true},
      {"libz", CURL_VERSION_LIBZ, true},
      {"AsynchDNS (threaded)", CURL_VERSION_ASYNCHDNS, true},
      {"IPv6", CURL_VERSION_IPV6, true},
      {"IDN", CURL_VERSION_IDN, false},
      {"PSL", CURL_VERSION_PSL, false},
      {"brotli", CURL_VERSION_BROTLI, false},
      {"zstd", CURL_VERSION_ZSTD, false},
      {"GSS-API", CURL_VERSION_GSSAPI, false},
      {"Kerberos", CURL_VERSION_KERBEROS5, false},
      {"SPNEGO", CURL_VERSION_SPNEGO, false},
      {"NTLM", CURL_VERSION_NTLM, false},
      {"HTTP3", CURL_VERSION_HTTP3, false},
  };
  for (const Feature& f : features) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ((info().features & f.bit) != 0, f.wanted);
  }
  EXPECT_TRUE(std::string_view(info().ssl_version).starts_with("OpenSSL/")) << info().ssl_version;
  // Not libcurl's c-ares resolver: it would make a channel of some 74 KB for
  // every transfer.
  EXPECT_EQ(info().ares, nullptr);
  EXPECT_EQ(info().libssh_version, nullptr);
}

// Without a CAINFO or CAPATH of the program's, a handle trusts nothing: no
// bundle or folder of the build machine's is compiled in.
TEST(StaticLibcurl, KnowsNoTrustStoreOfItsOwn) {
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  char* caInfo = nullptr;
  char* caPath = nullptr;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_CAINFO, &caInfo), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_CAPATH, &caPath), CURLE_OK);
  EXPECT_EQ(caInfo, nullptr);
  EXPECT_EQ(caPath, nullptr);
  curl_easy_cleanup(h);
}

}  // namespace
