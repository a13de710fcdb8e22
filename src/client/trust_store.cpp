/*
 * Finds libcurl's root bundle and certificate folders by asking the probe's functions, so the
 * search itself touches neither the environment nor the disk. The file search and the folder
 * search are independent: either may end empty without affecting the other.
 */
#include "client/trust_store.h"

#include <filesystem>
#include <system_error>

#include "support/platform.h"

namespace lorwick::client {

namespace {

std::optional<std::string> nonEmpty(const TrustStoreProbe& probe, const char* name) {
  auto value = probe.env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

TrustStoreProbe systemTrustStoreProbe() {
  TrustStoreProbe probe;
  probe.env = [](const char* name) { return support::platform::envValue(name); };
  probe.isFile = [](const std::string& path) {
    // The error_code overload reports failure without throwing; a path that cannot be examined
    // counts as no file.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  };
  probe.isFolder = [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  };
  return probe;
}

// The probe's functions must all be set, since calling an empty std::function throws.
TrustStore findTrustStore(const TrustStoreProbe& probe) {
  TrustStore store;

  if (auto file = nonEmpty(probe, "SSL_CERT_FILE"); file && probe.isFile(*file)) {
    store.caFile = *file;
  } else {
    for (std::string_view candidate : kBundleFiles) {
      std::string path(candidate);
      if (probe.isFile(path)) {
        store.caFile = std::move(path);
        break;
      }
    }
  }

  if (auto dirs = nonEmpty(probe, "SSL_CERT_DIR")) {
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // Advanced before the entry is tested, so a skipped entry cannot stall the loop: "/a::/b",
      // with both folders existing, yields "/a:/b".
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty() || !probe.isFolder(dir)) continue;
      if (!store.caPath.empty()) store.caPath += ':';
      store.caPath += dir;
    }
  }
  if (store.caPath.empty() && probe.isFolder(std::string(kCertFolder))) {
    store.caPath = std::string(kCertFolder);
  }
  return store;
}

}  // namespace lorwick::client
