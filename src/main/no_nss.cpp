// Linked into the statically linked lorwick-mcp only: src/main/CMakeLists.txt
// routes every call of these glibc functions here with the linker's --wrap.
//
// A static glibc serves them by loading NSS modules or other shared libraries
// with dlopen, and those must come from the very glibc version the program
// was built with, which the machines it runs on do not have. Nothing the
// program does needs them: libcurl resolves names through c-ares, which reads
// /etc/hosts and /etc/resolv.conf itself and is given numeric ports. What
// refers to them is code the program never runs: OpenSSL's own socket helpers
// (BIO_lookup_ex, BIO_ADDR_hostname_string, BIO_gethostbyname; libcurl hands OpenSSL connected
// sockets), OpenSSL's loader of engines and provider modules (which only a
// configuration file asks for, and none is read), and c-ares's look-ups of
// service names (libcurl passes ARES_AI_NUMERICSERV) and its getnameinfo.
//
// Each one fails here the way the real one fails when it finds nothing, so
// no NSS module or shared library can ever be loaded, and glibc's resolver,
// NSS and dynamic loader are not linked in at all.
#include <dlfcn.h>
#include <netdb.h>

#include <cerrno>
#include <cstddef>

extern "C" {

int __wrap_getaddrinfo(const char* /*node*/, const char* /*service*/,
                       const struct addrinfo* /*hints*/, struct addrinfo** res) {
  if (res != nullptr) *res = nullptr;
  return EAI_FAIL;
}

// Nothing to free: the stub above never returns a list.
void __wrap_freeaddrinfo(struct addrinfo* /*list*/) {}

int __wrap_getnameinfo(const struct sockaddr* /*addr*/, socklen_t /*addrlen*/, char* /*host*/,
                       socklen_t /*hostlen*/, char* /*serv*/, socklen_t /*servlen*/,
                       int /*flags*/) {
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char* /*name*/) {
  h_errno = NO_RECOVERY;
  return nullptr;
}

struct servent* __wrap_getservbyname(const char* /*name*/, const char* /*proto*/) {
  return nullptr;
}

int __wrap_getservbyport_r(int /*port*/, const char* /*proto*/, struct servent* /*buf*/,
                           char* /*data*/, std::size_t /*len*/, struct servent** result) {
  if (result != nullptr) *result = nullptr;
  return ENOENT;
}

void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
  return nullptr;
}

}  // extern "C"
