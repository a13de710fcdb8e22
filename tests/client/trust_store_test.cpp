// findTrustStore: which bundle file and certificate folder the engine trusts,
// over fake roots laid out like each distribution's, and over the real file
// system.
#include "client/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lorwick::client {
namespace {

// An environment and file system held in memory. A path exists only as the kind it is listed
// under, so one listed in folders is not a file.
struct FakeRoot {
  std::map<std::string, std::string> env;
  std::set<std::string> files;
  std::set<std::string> folders;

  // The callbacks capture this, so the FakeRoot must outlive every probe made from it.
  TrustStoreProbe probe() const {
    TrustStoreProbe p;
    // An unset variable gives nullopt and one set to nothing gives an empty string, so the search
    // itself has to treat the two alike.
    p.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.isFile = [this](const std::string& path) { return files.count(path) != 0; };
    p.isFolder = [this](const std::string& path) { return folders.count(path) != 0; };
    return p;
  }
};

// The paths are spelled out here, not taken from kBundleFiles, so a changed or lost entry in that
// list shows up as a failing case.
const std::string kDebian = "/etc/ssl/certs/ca-certificates.crt";
const std::string kFedora = "/etc/pki/tls/certs/ca-bundle.crt";
const std::string kFedoraExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const std::string kSuse = "/etc/ssl/ca-bundle.pem";
const std::string kSuseVar = "/var/lib/ca-certificates/ca-bundle.pem";
const std::string kAlpine = "/etc/ssl/cert.pem";
const std::string kArch = "/etc/ca-certificates/extracted/tls-ca-bundle.pem";
const std::string kCerts = "/etc/ssl/certs";

TEST(TrustStore, FindsEachDistributionsRootsAndHonoursTheEnvironmentFirst) {
  struct Case {
    std::string name;
    FakeRoot root;
    TrustStore want;
  };
  // Each root lists environment, files and folders; the wanted store is bundle, then folder. The
  // two are settled separately, so either may come from a variable while the other falls back.
  // Where several bundles exist the order decides: with kAlpine and kDebian both present, kDebian
  // is taken. The list "/b::/missing:/a" splits into /b, an empty part, /missing and /a; the empty
  // and the missing ones drop out, leaving "/b:/a", and kCerts is not added although it exists.
  const std::vector<Case> cases = {
      {"Debian and Ubuntu", {{}, {kDebian}, {kCerts}}, {kDebian, kCerts}},
      {"Fedora, RHEL, Amazon Linux",
       {{}, {kFedora, kFedoraExtracted}, {kCerts}},
       {kFedora, kCerts}},
      {"RHEL with only the extracted bundle", {{}, {kFedoraExtracted}, {}}, {kFedoraExtracted, ""}},
      {"openSUSE", {{}, {kSuse, kSuseVar}, {kCerts}}, {kSuse, kCerts}},
      {"openSUSE with only the bundle under /var", {{}, {kSuseVar}, {}}, {kSuseVar, ""}},
      {"Alpine", {{}, {kAlpine, kDebian}, {kCerts}}, {kDebian, kCerts}},
      {"Alpine with only /etc/ssl/cert.pem", {{}, {kAlpine}, {}}, {kAlpine, ""}},
      {"Arch", {{}, {kDebian, kArch}, {kCerts}}, {kDebian, kCerts}},
      {"Arch with only the extracted bundle", {{}, {kArch}, {}}, {kArch, ""}},
      {"only the certificate folder", {{}, {}, {kCerts}}, {"", kCerts}},
      {"an empty root", {{}, {}, {}}, {"", ""}},
      {"a folder where a bundle would be is no bundle", {{}, {}, {kDebian}}, {"", ""}},
      {"SSL_CERT_FILE wins over the distribution's bundle",
       {{{"SSL_CERT_FILE", "/opt/corp/roots.pem"}}, {"/opt/corp/roots.pem", kDebian}, {kCerts}},
       {"/opt/corp/roots.pem", kCerts}},
      {"SSL_CERT_FILE naming nothing falls back to the bundles",
       {{{"SSL_CERT_FILE", "/gone.pem"}}, {kFedora}, {}},
       {kFedora, ""}},
      {"an empty SSL_CERT_FILE counts as unset",
       {{{"SSL_CERT_FILE", ""}}, {kSuse}, {}},
       {kSuse, ""}},
      {"SSL_CERT_DIR wins over /etc/ssl/certs",
       {{{"SSL_CERT_DIR", "/opt/corp/certs"}}, {kDebian}, {kCerts, "/opt/corp/certs"}},
       {kDebian, "/opt/corp/certs"}},
      {"SSL_CERT_DIR keeps each existing folder of its list, in order",
       {{{"SSL_CERT_DIR", "/b::/missing:/a"}}, {}, {"/a", "/b", kCerts}},
       {"", "/b:/a"}},
      {"SSL_CERT_DIR naming nothing falls back to /etc/ssl/certs",
       {{{"SSL_CERT_DIR", "/missing"}}, {}, {kCerts}},
       {"", kCerts}},
      {"the variables alone, in an otherwise empty root",
       {{{"SSL_CERT_FILE", "/x/roots.pem"}, {"SSL_CERT_DIR", "/x/certs"}},
        {"/x/roots.pem"},
        {"/x/certs"}},
       {"/x/roots.pem", "/x/certs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore got = findTrustStore(c.root.probe());
    EXPECT_EQ(got.caFile, c.want.caFile);
    EXPECT_EQ(got.caPath, c.want.caPath);
    // Either half is enough: a store with only a certificate folder counts as found.
    EXPECT_EQ(got.found(), !c.want.caFile.empty() || !c.want.caPath.empty());
  }
}

// Every bundle path is tried, in the order the list gives, and each one alone
// is found.
TEST(TrustStore, EveryBundleFileIsTriedInOrder) {
  for (std::size_t i = 0; i < kBundleFiles.size(); ++i) {
    SCOPED_TRACE(std::string(kBundleFiles[i]));
    FakeRoot root;
    // Only entries from i onwards exist, so the search must pass over the i missing ones and then
    // prefer entry i to all later ones. In round 1, entry 0 is absent and entry 1 has to win over
    // entry 2 and the rest. The last round leaves a single file.
    for (std::size_t j = i; j < kBundleFiles.size(); ++j)
      root.files.insert(std::string(kBundleFiles[j]));
    EXPECT_EQ(findTrustStore(root.probe()).caFile, kBundleFiles[i]);
  }
}

// The system probe looks at the real file system: a file is a bundle, a
// folder is not, and a path that does not exist is neither.
TEST(TrustStore, SystemProbeSeesFilesAndFolders) {
  // mkdtemp writes the final name over the X's in place, so the string must be modifiable, and dir
  // may be taken from it only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "lorwick-trust-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "certs");
  const std::string bundle = (dir / "roots.pem").string();
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // probed. Its text is no certificate, which shows that the choice rests on the file being there,
  // not on its content.
  std::ofstream(bundle) << "not parsed here\n";

  TrustStoreProbe probe = systemTrustStoreProbe();
  std::map<std::string, std::string> env;
  // Only the environment lookup is replaced; the file checks remain the real ones. This keeps
  // SSL_CERT_FILE and SSL_CERT_DIR of the machine running the test out of the result. The map is
  // captured by reference, so entries added further down are seen.
  probe.env = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_TRUE(probe.isFile(bundle));
  EXPECT_FALSE(probe.isFolder(bundle));
  EXPECT_TRUE(probe.isFolder((dir / "certs").string()));
  EXPECT_FALSE(probe.isFile((dir / "certs").string()));
  EXPECT_FALSE(probe.isFile((dir / "missing.pem").string()));

  env["SSL_CERT_FILE"] = bundle;
  env["SSL_CERT_DIR"] = (dir / "certs").string();
  const TrustStore got = findTrustStore(probe);
  EXPECT_EQ(got.caFile, bundle);
  EXPECT_EQ(got.caPath, (dir / "certs").string());
  // The checks after mkdtemp are all EXPECTs, so a failed one does not skip this removal.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lorwick::client
