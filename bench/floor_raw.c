// floor_headers without libcurl: for each tools/call line, the same GET with the same four
// request headers, written by hand on one keep-alive TCP connection, and the reply read up to
// the end of its Content-Length body. Plain HTTP only, no proxies, no redirects, no gzip, no
// TLS: a measure of what the exchange itself costs, to set beside what libcurl spends on it.
//
// build: cc -O2 -Wall -DHOME_PAGE='"https://..."' -o floor_raw floor_raw.c
// env:   LORWICK_BASE (http://HOST:PORT of the service), LORWICK_KEY (the bearer key)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor.h"

static int connect_to(const char *host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  if (fd < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one reply: the header block, then Content-Length bytes of body. 0 when whole.
static int read_reply(int fd, char *buf, size_t cap) {
  size_t have = 0;
  char *end = NULL;
  while (end == NULL) {
    ssize_t n = recv(fd, buf + have, cap - have - 1, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = '\0';
    end = strstr(buf, "\r\n\r\n");
    if (end == NULL && have + 1 >= cap) return -1;
  }
  size_t body = 0;
  for (char *line = strstr(buf, "\r\n") + 2; line < end; line = strstr(line, "\r\n") + 2) {
    if (strncasecmp(line, "Content-Length:", 15) == 0) body = strtoul(line + 15, NULL, 10);
  }
  size_t want = (size_t)(end + 4 - buf) + body;
  if (want >= cap) return -1;
  while (have < want) {
    ssize_t n = recv(fd, buf + have, want - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
  return strncmp(buf, "HTTP/1.1 200", 12) == 0 ? 0 : -1;
}

int main(void) {
  const char *base = getenv("LORWICK_BASE");
  const char *key = getenv("LORWICK_KEY");
  char host[64] = "127.0.0.1";
  int port = 9;
  if (base != NULL) sscanf(base, "http://%63[^:/]:%d", host, &port);
  char request[1024];
  int request_len = snprintf(request, sizeof request,
                             "GET /api/v1/notes/42 HTTP/1.1\r\n"
                             "Host: %s:%d\r\n"
                             FLOOR_USER_AGENT "\r\n"
                             FLOOR_ACCEPT "\r\n"
                             "Authorization: Bearer %s\r\n"
                             FLOOR_GZIP "\r\n"
                             "\r\n",
                             host, port, key != NULL ? key : "");

  int fd = -1;
  char *line = NULL;
  size_t cap = 0;
  char id[32];
  static char reply[1 << 16];
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (getline(&line, &cap, stdin) > 0) {
    if (!floor_copy_id(line, id, sizeof id)) continue;
    if (floor_is_initialize(line)) {
      printf(FLOOR_INITIALIZE_ANSWER, id);
    } else {
      // One attempt on the kept connection, and one on a new one if that fails.
      int ok = -1;
      for (int attempt = 0; attempt < 2 && ok != 0; ++attempt) {
        if (fd < 0) fd = connect_to(host, port);
        ok = fd >= 0 && send(fd, request, (size_t)request_len, MSG_NOSIGNAL) == request_len
                 ? read_reply(fd, reply, sizeof reply)
                 : -1;
        if (ok != 0 && fd >= 0) {
          close(fd);
          fd = -1;
        }
      }
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\","
             "\"text\":\"t\"}],\"isError\":%s}}\n",
             id, ok == 0 ? "false" : "true");
    }
    fflush(stdout);
  }
  free(line);
  if (fd >= 0) close(fd);
  return 0;
}
