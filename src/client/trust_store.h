// Where the trusted root certificates are, found at run time. The Linux
// program ships as one statically linked binary for every x86-64
// distribution, and each distribution keeps its roots in a place of its own,
// so nothing about them is fixed when the program is built.
//
// The search, done once per HTTP engine:
//  - the bundle file (libcurl's CAINFO): $SSL_CERT_FILE, then the first of
//    kBundleFiles, whichever first names an existing file;
//  - the folder of hashed certificates (libcurl's CAPATH): the entries of
//    $SSL_CERT_DIR (separated by ":", as OpenSSL reads it) that are existing
//    folders, or else /etc/ssl/certs when that is one.
// An empty variable counts as unset, and one that names nothing existing is
// passed over, so a stale setting does not hide the system's roots. When
// neither a file nor a folder is found, HTTPS cannot work: the engine then
// fails each HTTPS exchange with kNoTrustedCertificates.
//
// Only the OpenSSL build uses it; Schannel on Windows trusts the Windows
// certificate store.
//
// Thread safety: pure functions over their arguments; findTrustStore() with
// no argument reads the environment, which the program never changes, so any
// thread may call it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lorwick::client {

// The bundle files of the distributions, in the order they are tried.
inline constexpr std::array<std::string_view, 7> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL (the file behind it)
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/var/lib/ca-certificates/ca-bundle.pem",             // openSUSE (the file behind it)
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch (the file behind the first)
};
// The folder of hashed certificates when $SSL_CERT_DIR names none.
inline constexpr std::string_view kCertFolder = "/etc/ssl/certs";

// What an HTTPS exchange fails with when no trusted root was found.
inline constexpr std::string_view kNoTrustedCertificates =
    "no trusted certificates found: set SSL_CERT_FILE or SSL_CERT_DIR";

struct TrustStore {
  std::string caFile;  // a PEM bundle; empty when none was found
  std::string caPath;  // folder(s) of hashed certificates, ":"-separated; empty when none

  bool found() const { return !caFile.empty() || !caPath.empty(); }
  bool operator==(const TrustStore&) const = default;
};

// How the search sees the system: an environment variable's value (nullopt
// when unset), and whether a path names an existing file or folder (links
// followed).
struct TrustStoreProbe {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::string& path)> isFile;
  std::function<bool(const std::string& path)> isFolder;
};

// The process's own environment and file system.
TrustStoreProbe systemTrustStoreProbe();

TrustStore findTrustStore(const TrustStoreProbe& probe);
inline TrustStore findTrustStore() {
  return findTrustStore(systemTrustStoreProbe());
}

}  // namespace lorwick::client
