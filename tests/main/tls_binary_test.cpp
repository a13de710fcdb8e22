// The built program's TLS as a user sets it up: the bundle that
// SSL_CERT_FILE names is trusted, the system's bundle does not vouch for the
// test certificate, and an OpenSSL configuration file in OPENSSL_CONF is not
// read. (The Windows exe trusts the Windows store instead, so these run
// against the Linux program only.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "fakes/process.h"

namespace lorwick::app {
namespace {

using fakes::FakeService;
using fakes::Reply;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// An OpenSSL configuration that no handshake with the test service survives:
// TLS 1.3 only, with a cipher suite that the service does not offer.
constexpr const char* kHostileConfig =
    "openssl_conf = conf\n"
    "[conf]\nssl_conf = ssl\n"
    "[ssl]\nsystem_default = sys\n"
    "[sys]\nMinProtocol = TLSv1.3\nCiphersuites = TLS_AES_128_CCM_8_SHA256\n";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lorwick-tlsbin-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(TlsBinary, TrustsSslCertFileAndReadsNoOpenSslConfiguration) {
  FakeService svc({.tls = true});
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.on("GET", "/api/v1/ping", Reply::json(200, R"({"ok":true,"version":"1.4.2"})"));
  svc.on("GET", "/api/v1/search?q=test&limit=1", Reply::json(200, R"({"hits":[]})"));
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string config = dir.path() + "/openssl.cnf";
  std::ofstream(config) << kHostileConfig;
  // An empty folder of hashed certificates, so that only the bundle decides.
  const std::string emptyCerts = dir.path() + "/certs";
  std::filesystem::create_directory(emptyCerts);

  // The configuration does break a handshake when it is read: the openssl
  // tool reads it, and fails against the same service.
  const std::string sClient = "openssl s_client -connect 127.0.0.1:" + std::to_string(svc.port()) +
                              " -CAfile '" + svc.caFile() +
                              "' -verify_return_error </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(sClient.c_str()), 0) << "openssl s_client cannot reach the service";
  ASSERT_NE(std::system(("OPENSSL_CONF='" + config + "' " + sClient).c_str()), 0)
      << "the configuration does not break a handshake";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string shows;
  };
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE names the test CA",
       {{"SSL_CERT_FILE", svc.caFile()}, {"SSL_CERT_DIR", emptyCerts}},
       0,
       "ok   ping "},
      {"and OPENSSL_CONF is not read",
       {{"SSL_CERT_FILE", svc.caFile()}, {"SSL_CERT_DIR", emptyCerts}, {"OPENSSL_CONF", config}},
       0,
       "ok   ping "},
      {"the system's bundle does not vouch for the test certificate",
       {{"SSL_CERT_DIR", emptyCerts}},
       1,
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ProcessSpec spec;
    spec.program = fakes::programUnderTest(LORWICK_BINARY);
    spec.args = {"-selftest"};
    spec.unsetEnv = {"LORWICK_KEY",  "LORWICK_DEBUG", "SSL_CERT_FILE", "SSL_CERT_DIR",
                     "OPENSSL_CONF", "https_proxy",   "HTTPS_PROXY"};
    spec.setEnv = c.env;
    spec.setEnv.emplace_back("LORWICK_BASE", svc.url());
    spec.setEnv.emplace_back("LORWICK_TIMEOUT", "10");
    auto result = fakes::runProcess(spec, "", milliseconds(60'000));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_FALSE(result->timedOut);
    EXPECT_EQ(result->status, c.status) << result->err;
    EXPECT_THAT(result->err, HasSubstr(c.shows));
  }
}

}  // namespace
}  // namespace lorwick::app
