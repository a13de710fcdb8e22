// The options that every libcurl easy handle of the HTTP engine gets once,
// TLS among them, as a list of values: the engine applies exactly this list
// to each handle it creates (and sets only its callbacks beside it), so what
// the tests read here is what every request runs with.
//
// TLS differs by the library libcurl was built with, which is read from
// libcurl at run time rather than decided by the build:
//  - OpenSSL (the Linux builds): peer and host name verified, against the
//    roots findTrustStore() finds (or the test's caFile); when none exist,
//    the engine fails HTTPS exchanges with kNoTrustedCertificates up front
//    instead of letting each handshake fail on an empty store. OpenSSL reads
//    no configuration file of the machine's (see prepareTlsLibrary()).
//  - Schannel (the Windows exe): peer and host name verified against the
//    Windows certificate store; revocation is checked where it can be
//    (CURLSSLOPT_REVOKE_BEST_EFFORT), so a revocation server that cannot be
//    reached does not fail every call, as it would by default.
//
// Thread safety: pure functions over their arguments, except tlsSetup(),
// which also reads the environment and the file system, and
// prepareTlsLibrary(), which the engine calls once under its own lock.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "client/http_engine.h"
#include "client/trust_store.h"

namespace lorwick::client {

enum class TlsBackend { kOpenSsl, kSchannel, kOther };

// The TLS library of the libcurl the program runs with.
TlsBackend tlsBackend();

// How the engine's handles do TLS, decided once per engine.
struct TlsSetup {
  TlsBackend backend = TlsBackend::kOpenSsl;
  // Whether the trusted roots are the system's own store (Schannel), in
  // which case `roots` is unused.
  bool nativeStore = false;
  TrustStore roots;
  // Why no HTTPS exchange can work ("" when it can).
  std::string noHttps;
};

// The set-up for an engine with these options on `backend`: the options'
// caFile, else their trustStore, else the system's roots as findTrustStore()
// finds them (none of which applies to Schannel).
TlsSetup tlsSetup(const EngineOptions& opts, TlsBackend backend);
inline TlsSetup tlsSetup(const EngineOptions& opts) {
  return tlsSetup(opts, tlsBackend());
}

struct HandleOption {
  CURLoption option;
  // A long, a text (which libcurl copies), or nullptr to clear a text option.
  std::variant<long, std::string, std::nullptr_t> value;
};

// Every option the engine sets on a new handle, apart from its callbacks.
std::vector<HandleOption> handleOptions(const EngineOptions& opts, const TlsSetup& tls);

void applyHandleOptions(CURL* handle, const std::vector<HandleOption>& options);

// The options that name the trusted roots, to the service and to a proxy:
// only a hop that does TLS needs them.
constexpr bool isTrustOption(CURLoption option) {
  return option == CURLOPT_CAINFO || option == CURLOPT_CAPATH || option == CURLOPT_PROXY_CAINFO ||
         option == CURLOPT_PROXY_CAPATH;
}

// Prepares the TLS library before libcurl's global initialisation: with
// OpenSSL, it is told to read no configuration file (the first
// initialisation decides that for the life of the process), so nothing at
// the build machine's paths, nor a configuration meant for other programs,
// changes how the program does TLS. Nothing to do for Schannel.
void prepareTlsLibrary();

}  // namespace lorwick::client
