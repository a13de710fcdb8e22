// The options every handle of the HTTP engine gets: TLS verification stays
// on whatever the set-up, the trusted roots come from the set-up, and only
// Schannel checks revocation as best effort. Runs in the Windows build too
// (under wine), where the engine's own set-up is Schannel's.
#include "client/handle_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lorwick::client {
namespace {

// The value an option ends up with: its last entry in the list (libcurl keeps
// the last setting), nullopt when the list never sets it.
std::optional<HandleOption> finalValue(const std::vector<HandleOption>& opts, CURLoption which) {
  std::optional<HandleOption> out;
  for (const auto& o : opts) {
    if (o.option == which) out = o;
  }
  return out;
}

std::optional<long> finalLong(const std::vector<HandleOption>& opts, CURLoption which) {
  auto o = finalValue(opts, which);
  if (!o) return std::nullopt;
  if (const long* v = std::get_if<long>(&o->value)) return *v;
  ADD_FAILURE() << "option " << which << " is not a number";
  return std::nullopt;
}

// "" for an option set to nullptr (cleared), nullopt when never set.
std::optional<std::string> finalText(const std::vector<HandleOption>& opts, CURLoption which) {
  auto o = finalValue(opts, which);
  if (!o) return std::nullopt;
  if (const std::string* v = std::get_if<std::string>(&o->value)) return *v;
  if (std::holds_alternative<std::nullptr_t>(o->value)) return std::string();
  ADD_FAILURE() << "option " << which << " is not a text";
  return std::nullopt;
}

// What must hold for every set-up: the peer's certificate and name are
// verified, for the service and for an HTTPS proxy, with TLS 1.2 or newer.
void expectVerification(const std::vector<HandleOption>& opts) {
  EXPECT_EQ(finalLong(opts, CURLOPT_SSL_VERIFYPEER), 1L);
  EXPECT_EQ(finalLong(opts, CURLOPT_SSL_VERIFYHOST), 2L);
  EXPECT_EQ(finalLong(opts, CURLOPT_PROXY_SSL_VERIFYPEER), 1L);
  EXPECT_EQ(finalLong(opts, CURLOPT_PROXY_SSL_VERIFYHOST), 2L);
  EXPECT_EQ(finalLong(opts, CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  EXPECT_EQ(finalText(opts, CURLOPT_PROTOCOLS_STR), "http,https");
}

TEST(HandleOptions, VerificationStaysOnAndTheRootsComeFromTheSetup) {
  struct Case {
    std::string name;
    TlsSetup tls;
    // Expected CAINFO / CAPATH ("" = cleared); nullopt = not set at all.
    std::optional<std::string> caInfo, caPath;
    std::optional<long> sslOptions;
  };
  const long bestEffort = static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT);
  const std::vector<Case> cases = {
      {"OpenSSL, bundle and folder found",
       {TlsBackend::kOpenSsl, false, {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}, ""},
       "/etc/ssl/certs/ca-certificates.crt",
       "/etc/ssl/certs",
       std::nullopt},
      {"OpenSSL, a test CA file only",
       {TlsBackend::kOpenSsl, false, {"/tmp/ca.pem", ""}, ""},
       "/tmp/ca.pem",
       "",
       std::nullopt},
      {"OpenSSL, only a folder",
       {TlsBackend::kOpenSsl, false, {"", "/etc/ssl/certs"}, ""},
       "",
       "/etc/ssl/certs",
       std::nullopt},
      {"OpenSSL, nothing found",
       {TlsBackend::kOpenSsl, false, {}, std::string(kNoTrustedCertificates)},
       "",
       "",
       std::nullopt},
      {"Schannel, the Windows store",
       {TlsBackend::kSchannel, true, {}, ""},
       std::nullopt,
       std::nullopt,
       bestEffort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opts = handleOptions(EngineOptions{}, c.tls);
    expectVerification(opts);
    EXPECT_EQ(finalText(opts, CURLOPT_CAINFO), c.caInfo);
    EXPECT_EQ(finalText(opts, CURLOPT_PROXY_CAINFO), c.caInfo);
    EXPECT_EQ(finalText(opts, CURLOPT_CAPATH), c.caPath);
    EXPECT_EQ(finalText(opts, CURLOPT_PROXY_CAPATH), c.caPath);
    EXPECT_EQ(finalLong(opts, CURLOPT_SSL_OPTIONS), c.sslOptions);
    EXPECT_EQ(finalLong(opts, CURLOPT_PROXY_SSL_OPTIONS), c.sslOptions);
  }
}

TEST(HandleOptions, TheSetupTakesTheTestsRootsBeforeTheSystems) {
  const TrustStore given{"/given/roots.pem", "/given/certs"};
  struct Case {
    std::string name;
    std::string caFile;
    std::optional<TrustStore> trustStore;
    TlsBackend backend;
    TrustStore wantRoots;
    bool nativeStore;
    std::string noHttps;
  };
  const std::vector<Case> cases = {
      {"caFile wins over a given store",
       "/test/ca.pem",
       given,
       TlsBackend::kOpenSsl,
       {"/test/ca.pem", ""},
       false,
       ""},
      {"caFile wins over an empty store",
       "/test/ca.pem",
       TrustStore{},
       TlsBackend::kOpenSsl,
       {"/test/ca.pem", ""},
       false,
       ""},
      {"a given store is used as it is", "", given, TlsBackend::kOpenSsl, given, false, ""},
      {"an empty store leaves HTTPS unusable, and says why",
       "",
       TrustStore{},
       TlsBackend::kOpenSsl,
       {},
       false,
       std::string(kNoTrustedCertificates)},
      {"Schannel trusts the Windows store, whatever is given",
       "/test/ca.pem",
       TrustStore{},
       TlsBackend::kSchannel,
       {},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions opts;
    opts.caFile = c.caFile;
    opts.trustStore = c.trustStore;
    const TlsSetup tls = tlsSetup(opts, c.backend);
    EXPECT_EQ(tls.backend, c.backend);
    EXPECT_EQ(tls.roots, c.wantRoots);
    EXPECT_EQ(tls.nativeStore, c.nativeStore);
    EXPECT_EQ(tls.noHttps, c.noHttps);
  }
}

// The set-up an engine of this build makes for itself, with the TLS library
// its libcurl really has: Schannel in the Windows exe, OpenSSL on Linux.
TEST(HandleOptions, ThisBuildsEngineVerifiesPeers) {
  const TlsBackend backend = tlsBackend();
  ASSERT_NE(backend, TlsBackend::kOther) << curl_version_info(CURLVERSION_NOW)->ssl_version;
  EngineOptions engineOpts;
  engineOpts.caFile = "/test/ca.pem";
  const TlsSetup tls = tlsSetup(engineOpts);
  const auto opts = handleOptions(engineOpts, tls);
  expectVerification(opts);
  if (backend == TlsBackend::kSchannel) {
    EXPECT_TRUE(tls.nativeStore);
    EXPECT_EQ(finalLong(opts, CURLOPT_SSL_OPTIONS),
              static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    EXPECT_EQ(finalText(opts, CURLOPT_CAINFO), std::nullopt);
  } else {
    EXPECT_FALSE(tls.nativeStore);
    EXPECT_EQ(finalLong(opts, CURLOPT_SSL_OPTIONS), std::nullopt);
    EXPECT_EQ(finalText(opts, CURLOPT_CAINFO), "/test/ca.pem");
  }
}

}  // namespace
}  // namespace lorwick::client
