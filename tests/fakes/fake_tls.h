// TLS for the loopback fake service: a self-signed test certificate made at
// run time with the openssl command-line tool, and server-side TLS streams.
//
// The certificate is valid for 127.0.0.1, 127.0.0.2, ::1, localhost,
// api.test, *.api.test and other.test; being self-signed, its own file is the
// CA file a client trusts. The shared libssl is loaded at run time (most
// builds have it already, through libcurl), so test binaries need no extra
// link step. In the static build, where the program's libcurl carries a
// static OpenSSL of its own, the fake's copy is a separate one: the test
// binary exports none of the static copy's symbols, so neither copy sees the
// other's.
//
// Thread safety: testCertificate() may be called from any thread (the files
// are made once); a TlsServer may accept on many threads at once; each
// TlsStream belongs to one thread.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lorwick::fakes {

struct TestCertificate {
  std::string certFile;  // PEM certificate; also the CA file to trust
  std::string keyFile;   // PEM private key
  std::string error;     // why the files could not be made ("" when fine)

  bool ok() const { return error.empty(); }
};

// Made once per process in a temporary directory that is removed at exit.
const TestCertificate& testCertificate();

class TlsStream {
 public:
  virtual ~TlsStream() = default;
  // Bytes read (> 0), or 0 when the peer closed or the stream failed.
  virtual ssize_t read(char* buf, std::size_t len) = 0;
  virtual bool writeAll(std::string_view data) = 0;
  // True when decrypted bytes are waiting that poll() on the socket would
  // not show.
  virtual bool pending() const = 0;
};

class TlsServer {
 public:
  // An empty server (ok() false, error() saying why) when OpenSSL or the
  // certificate is missing.
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  const std::string& error() const { return error_; }

  // Runs the server side of the handshake on a connected socket (the stream
  // does not own the socket). nullptr when the handshake fails.
  std::unique_ptr<TlsStream> accept(int fd) const;

 private:
  void* ctx_ = nullptr;  // SSL_CTX
  std::string error_;
};

}  // namespace lorwick::fakes
