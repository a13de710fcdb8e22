/*
 * Gives the fake service its TLS side by calling OpenSSL through function pointers found at run
 * time. SslApi loads the library once, testCertificate() makes one self-signed certificate per
 * process, and TlsServer combines both into a context. TlsServer::accept() then runs the handshake
 * on a connected socket and returns a stream that reads and writes through it. Failures are kept
 * as error text or returned as null, not thrown.
 */
#include "fake_tls.h"

#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace lorwick::fakes {

namespace {

// The handful of OpenSSL functions the fake needs, looked up in the
// shared libssl (the one libcurl has already loaded, outside the static build).
struct SslApi {
  // decltype takes just the type from the OpenSSL header, so these fields create no link-time
  // dependency on the library.
  decltype(&::TLS_server_method) serverMethod = nullptr;
  decltype(&::SSL_CTX_new) ctxNew = nullptr;
  decltype(&::SSL_CTX_free) ctxFree = nullptr;
  decltype(&::SSL_CTX_use_certificate_chain_file) useCertChain = nullptr;
  decltype(&::SSL_CTX_use_PrivateKey_file) useKey = nullptr;
  decltype(&::SSL_new) sslNew = nullptr;
  decltype(&::SSL_free) sslFree = nullptr;
  decltype(&::SSL_set_fd) setFd = nullptr;
  decltype(&::SSL_accept) accept = nullptr;
  decltype(&::SSL_read) read = nullptr;
  decltype(&::SSL_write) write = nullptr;
  decltype(&::SSL_shutdown) shutdown = nullptr;
  decltype(&::SSL_pending) pending = nullptr;
  std::string error;

  template <class F>
  void load(void* lib, F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    // Keeps the first missing name. The pointers may be null whenever error is set, so it must be
    // checked before calling through them.
    if (fn == nullptr && error.empty()) error = std::string("libssl lacks ") + name;
  }

  SslApi() {
    // The handle is not closed, which keeps the pointers valid until the process ends.
    void* lib = dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
      error = "cannot load libssl.so.3";
      return;
    }
    load(lib, serverMethod, "TLS_server_method");
    load(lib, ctxNew, "SSL_CTX_new");
    load(lib, ctxFree, "SSL_CTX_free");
    load(lib, useCertChain, "SSL_CTX_use_certificate_chain_file");
    load(lib, useKey, "SSL_CTX_use_PrivateKey_file");
    load(lib, sslNew, "SSL_new");
    load(lib, sslFree, "SSL_free");
    load(lib, setFd, "SSL_set_fd");
    load(lib, accept, "SSL_accept");
    load(lib, read, "SSL_read");
    load(lib, write, "SSL_write");
    load(lib, shutdown, "SSL_shutdown");
    load(lib, pending, "SSL_pending");
  }

  static const SslApi& get() {
    static SslApi api;
    return api;
  }
};

// Owns the SSL object but not the socket beneath it, which must stay open until this stream is
// destroyed.
class SslStream : public TlsStream {
 public:
  explicit SslStream(SSL* ssl) : ssl_(ssl) {}
  ~SslStream() override {
    const auto& api = SslApi::get();
    // Sends the closing alert, which needs the SSL object and so has to precede the free.
    api.shutdown(ssl_);
    api.sslFree(ssl_);
  }

  ssize_t read(char* buf, std::size_t len) override {
    int n = SslApi::get().read(ssl_, buf, static_cast<int>(len));
    // A close, an error and a timeout all come back as 0, matching what the plain connection
    // returns.
    return n > 0 ? n : 0;
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      int n = SslApi::get().write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool pending() const override { return SslApi::get().pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

struct CertificateFiles {
  TestCertificate cert;
  std::string dir;

  CertificateFiles() {
    // A writable array, because mkdtemp() replaces the X characters in place with the name it
    // chose.
    char tmpl[] = "/tmp/lorwick-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      cert.error = "cannot make a temporary directory";
      return;
    }
    dir = tmpl;
    cert.certFile = dir + "/cert.pem";
    cert.keyFile = dir + "/key.pem";
    // The certificate is self-signed, so its own file also serves as the CA file for clients. The
    // alternative names cover both loopback addresses and the test host names, and -nodes leaves
    // the key unencrypted so that it loads without a passphrase.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=lorwick-test -addext "
        "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,IP:::1,DNS:localhost,DNS:api.test,DNS:*.api.test,"
        "DNS:other.test"
        " -keyout " +
        cert.keyFile + " -out " + cert.certFile + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) cert.error = "openssl could not make the test certificate";
  }

  ~CertificateFiles() {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor
    // that runs at process exit.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

// The first call runs the openssl tool; later calls return the same files, which exist until the
// process exits.
const TestCertificate& testCertificate() {
  static CertificateFiles files;
  return files.cert;
}

// ctx_ is set only after every step has worked, so a failed server holds no context and accept()
// refuses connections.
TlsServer::TlsServer() {
  const auto& api = SslApi::get();
  if (!api.error.empty()) {
    error_ = api.error;
    return;
  }
  const auto& cert = testCertificate();
  if (!cert.ok()) {
    error_ = cert.error;
    return;
  }
  SSL_CTX* ctx = api.ctxNew(api.serverMethod());
  if (ctx == nullptr) {
    error_ = "SSL_CTX_new failed";
    return;
  }
  if (api.useCertChain(ctx, cert.certFile.c_str()) != 1 ||
      api.useKey(ctx, cert.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    api.ctxFree(ctx);
    error_ = "cannot load the test certificate";
    return;
  }
  ctx_ = ctx;
}

TlsServer::~TlsServer() {
  if (ctx_ != nullptr) SslApi::get().ctxFree(static_cast<SSL_CTX*>(ctx_));
}

// Blocks until the handshake ends, so the caller sets timeouts on fd beforehand. The descriptor
// remains the caller's to close, whether a stream or null is returned.
std::unique_ptr<TlsStream> TlsServer::accept(int fd) const {
  if (ctx_ == nullptr) return nullptr;
  const auto& api = SslApi::get();
  SSL* ssl = api.sslNew(static_cast<SSL_CTX*>(ctx_));
  if (ssl == nullptr) return nullptr;
  api.setFd(ssl, fd);
  if (api.accept(ssl) != 1) {
    api.sslFree(ssl);
    return nullptr;
  }
  return std::make_unique<SslStream>(ssl);
}

}  // namespace lorwick::fakes
