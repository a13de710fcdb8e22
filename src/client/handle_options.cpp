#include "client/handle_options.h"

#if LORWICK_TLS_OPENSSL
#include <openssl/ssl.h>
#endif

#include <string_view>
#include <utility>

namespace lorwick::client {

TlsBackend tlsBackend() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string_view ssl = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
  if (ssl.starts_with("Schannel")) return TlsBackend::kSchannel;
  if (ssl.starts_with("OpenSSL")) return TlsBackend::kOpenSsl;
  return TlsBackend::kOther;
}

TlsSetup tlsSetup(const EngineOptions& opts, TlsBackend backend) {
  TlsSetup tls;
  tls.backend = backend;
  if (backend == TlsBackend::kSchannel) {
    tls.nativeStore = true;
    return tls;
  }
  if (!opts.caFile.empty()) {
    tls.roots.caFile = opts.caFile;
  } else if (opts.trustStore) {
    tls.roots = *opts.trustStore;
  } else {
    tls.roots = findTrustStore();
  }
  if (!tls.roots.found()) tls.noHttps = std::string(kNoTrustedCertificates);
  return tls;
}

std::vector<HandleOption> handleOptions(const EngineOptions& opts, const TlsSetup& tls) {
  std::vector<HandleOption> o = {
      {CURLOPT_PROTOCOLS_STR, std::string("http,https")},
      {CURLOPT_PATH_AS_IS, 1L},
      {CURLOPT_NOSIGNAL, 1L},
      {CURLOPT_FOLLOWLOCATION, 0L},
      {CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)},
      {CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count())},
      {CURLOPT_MAXAGE_CONN, static_cast<long>(opts.maxIdleAge.count())},
      {CURLOPT_TCP_KEEPALIVE, 1L},
      {CURLOPT_TCP_KEEPIDLE, 30L},
      {CURLOPT_TCP_KEEPINTVL, 30L},
      {CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L},
      // libcurl would read the proxy variables itself, by rules of its own;
      // an explicit proxy on each hop ("" = direct) and an empty no-proxy
      // list switch that off.
      {CURLOPT_NOPROXY, std::string()},
      // The engine decodes gzip itself (see onBody in http_reply.cpp), since
      // libcurl accepts a gzip stream cut short.
      {CURLOPT_HTTP_CONTENT_DECODING, 0L},
      // libcurl's smallest receive buffer rather than its 16 KB: a handle
      // keeps it for as long as it lives, once for every call in flight,
      // and the replies are small. A large one takes more reads, not more
      // time that matters.
      {CURLOPT_BUFFERSIZE, 1024L},

      // TLS, to the service and to an HTTPS proxy alike: TLS 1.2 or newer,
      // and the peer's certificate and host name always verified.
      {CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)},
      {CURLOPT_SSL_VERIFYPEER, 1L},
      {CURLOPT_SSL_VERIFYHOST, 2L},
      {CURLOPT_PROXY_SSL_VERIFYPEER, 1L},
      {CURLOPT_PROXY_SSL_VERIFYHOST, 2L},
  };
  if (tls.nativeStore) {
    // Schannel checks revocation by default and fails the handshake when
    // the revocation server cannot be reached (offline lists, captive
    // networks, filtering proxies); best effort still refuses a certificate
    // that is known to be revoked.
    o.push_back({CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)});
    o.push_back({CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)});
    return o;
  }
  // Both are set, also when empty: a libcurl built with a default bundle or
  // folder of its own (Debian's) would otherwise add its build-time paths.
  for (CURLoption file : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO}) {
    if (tls.roots.caFile.empty()) {
      o.push_back({file, nullptr});
    } else {
      o.push_back({file, tls.roots.caFile});
    }
  }
  for (CURLoption path : {CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
    if (tls.roots.caPath.empty()) {
      o.push_back({path, nullptr});
    } else {
      o.push_back({path, tls.roots.caPath});
    }
  }
  return o;
}

void applyHandleOptions(CURL* handle, const std::vector<HandleOption>& options) {
  for (const HandleOption& opt : options) {
    if (const long* number = std::get_if<long>(&opt.value)) {
      curl_easy_setopt(handle, opt.option, *number);
    } else if (const std::string* text = std::get_if<std::string>(&opt.value)) {
      curl_easy_setopt(handle, opt.option, text->c_str());
    } else {
      curl_easy_setopt(handle, opt.option, static_cast<const char*>(nullptr));
    }
  }
}

void prepareTlsLibrary() {
#if LORWICK_TLS_OPENSSL
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

}  // namespace lorwick::client
