// Linked into the statically linked lorwick-mcp only: src/main/CMakeLists.txt
// routes every call of these glibc functions here with the linker's --wrap.
//
// A static glibc serves them by loading NSS modules or other shared libraries
// with dlopen, and those must come from the very glibc version the program
// was built with, which the machines it runs on do not have.
//
// getaddrinfo() is the one the program needs: libcurl's threaded resolver
// calls it, on a thread of its own, for every host name it has not resolved
// recently (never for an address written as such). Here it is answered by
// c-ares, which reads /etc/hosts and /etc/resolv.conf itself and asks the name
// servers directly, with no NSS module. freeaddrinfo() frees what it returns.
//
// What else refers to the functions below is code the program never runs:
// OpenSSL's own socket helpers (BIO_lookup_ex, BIO_ADDR_hostname_string,
// BIO_gethostbyname; libcurl hands OpenSSL connected sockets), OpenSSL's
// loader of engines and provider modules (which only a configuration file
// asks for, and none is read), and c-ares's look-ups of service names (it is
// given numeric ports) and its getnameinfo. Each of those fails here the way
// the real one fails when it finds nothing, so no NSS module or shared
// library can ever be loaded, and glibc's resolver, NSS and dynamic loader
// are not linked in at all.
#include <ares.h>
#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  ares_addrinfo* result = nullptr;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  lookup->result = result;
}

bool numeric(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

int eaiOf(int aresStatus) {
  switch (aresStatus) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return EAI_NONAME;
    case ARES_ENOMEM:
      return EAI_MEMORY;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
      return EAI_AGAIN;
    case ARES_EBADFAMILY:
      return EAI_FAMILY;
    default:
      return EAI_FAIL;
  }
}

// Runs the channel until its one query has its answer: c-ares keeps its own
// timeouts and retries, as /etc/resolv.conf sets them.
void wait(ares_channel channel, const Lookup& lookup) {
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0));
      if (events != 0) fds[n++] = {socks[i], events, 0};
    }
    timeval limit{};
    timeval* next = ares_timeout(channel, nullptr, &limit);
    const int timeoutMs =
        next == nullptr ? 1000 : static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    const int ready = ::poll(fds, n, timeoutMs);
    if (ready <= 0) {
      // A timeout (or an interruption): c-ares moves its own clock on.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const bool in = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool out = (fds[i].revents & POLLOUT) != 0;
      if (in || out) {
        ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD,
                        out ? fds[i].fd : ARES_SOCKET_BAD);
      }
    }
  }
}

// A list that copyList() made: each node holds its address.
void freeList(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    std::free(list);
    list = next;
  }
}

// The answer as getaddrinfo() gives it: a list of nodes each allocated with
// its address.
int copyList(const ares_addrinfo* result, addrinfo** res) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    auto* node = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + n->ai_addrlen));
    if (node == nullptr) {
      freeList(head);
      return EAI_MEMORY;
    }
    node->ai_family = n->ai_family;
    node->ai_socktype = n->ai_socktype;
    node->ai_protocol = n->ai_protocol;
    node->ai_addrlen = n->ai_addrlen;
    node->ai_addr = reinterpret_cast<sockaddr*>(node + 1);
    std::memcpy(node->ai_addr, n->ai_addr, n->ai_addrlen);
    *tail = node;
    tail = &node->ai_next;
  }
  if (head == nullptr) return EAI_NONAME;
  *res = head;
  return 0;
}

}  // namespace

extern "C" {

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** res) {
  if (res == nullptr) return EAI_FAIL;
  *res = nullptr;
  if (node == nullptr) return EAI_NONAME;
  static std::once_flag once;
  static int libraryStatus = ARES_SUCCESS;
  std::call_once(once, [] { libraryStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (libraryStatus != ARES_SUCCESS) return EAI_FAIL;

  // A channel for this one look-up: it reads the system's settings as they
  // are now, and the calling thread owns it alone.
  ares_channel channel = nullptr;
  if (ares_init(&channel) != ARES_SUCCESS) return EAI_FAIL;
  ares_addrinfo_hints wanted{};
  if (hints != nullptr) {
    wanted.ai_family = hints->ai_family;
    wanted.ai_socktype = hints->ai_socktype;
    wanted.ai_protocol = hints->ai_protocol;
    if ((hints->ai_flags & AI_NUMERICHOST) != 0) wanted.ai_flags |= ARES_AI_NUMERICHOST;
  }
  // A port by its number needs no look-up of service names.
  if (service == nullptr || numeric(service)) wanted.ai_flags |= ARES_AI_NUMERICSERV;
  Lookup lookup;
  ares_getaddrinfo(channel, node, service, &wanted, onAnswer, &lookup);
  wait(channel, lookup);
  int rc = lookup.status == ARES_SUCCESS && lookup.result != nullptr ? copyList(lookup.result, res)
                                                                     : eaiOf(lookup.status);
  if (lookup.result != nullptr) ares_freeaddrinfo(lookup.result);
  ares_destroy(channel);
  return rc;
}

void __wrap_freeaddrinfo(struct addrinfo* list) {
  freeList(list);
}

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
