// The floor of a concurrent server built on libcurl's multi interface: one thread, epoll, and
// libcurl driven through its socket interface (CURLMOPT_SOCKETFUNCTION, CURLMOPT_TIMERFUNCTION,
// curl_multi_socket_action). Each tools/call line becomes one GET with the four request headers
// lorwick-mcp sends, started at once however many are already running; each finished GET writes
// a canned answer, and the answers of one wake-up go out in one write. It parses no JSON,
// decodes nothing and keeps no per-call state beyond the easy handle and its id, so what it
// costs per call, in CPU and in memory, is what libcurl alone costs: no server that does its
// calls through libcurl can do better.
//
// build: cc -O2 -Wall -DHOME_PAGE='"https://..."' -o floor_multi floor_multi.c -lcurl
// env:   LORWICK_BASE (the service), LORWICK_KEY (the bearer key),
//        FLOOR_MAXCONNECTS (idle connections kept for reuse; default 100, as lorwick-mcp keeps)
#define _GNU_SOURCE
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "floor.h"

static int ep;
static CURLM *multi;
static double deadline = -1;  // libcurl's next deadline on the monotonic clock; -1: none

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

typedef struct Call {
  CURL *easy;
  struct Call *next_free;
  char id[32];
} Call;
static Call *free_calls;

static char out[1 << 20];  // answers waiting to be written
static size_t out_len;

static void flush_out(void) {
  size_t off = 0;
  while (off < out_len) {
    ssize_t w = write(1, out + off, out_len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) exit(0);  // the reader is gone
    off += (size_t)w;
  }
  out_len = 0;
}

static void answer(const char *fmt, const char *id) {
  if (out_len + 512 > sizeof out) flush_out();
  out_len += (size_t)snprintf(out + out_len, sizeof out - out_len, fmt, id);
}

static size_t discard(char *p, size_t size, size_t n, void *user) {
  (void)p;
  (void)user;
  return size * n;
}

static int on_socket(CURL *easy, curl_socket_t s, int what, void *user, void *sockp) {
  (void)easy;
  (void)user;
  struct epoll_event ev = {.data.fd = s};
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(ep, EPOLL_CTL_DEL, s, NULL);
    curl_multi_assign(multi, s, NULL);
    return 0;
  }
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0) | (what & CURL_POLL_OUT ? EPOLLOUT : 0);
  if (sockp == NULL) {
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    curl_multi_assign(multi, s, (void *)1);
  } else {
    epoll_ctl(ep, EPOLL_CTL_MOD, s, &ev);
  }
  return 0;
}

static int on_timer(CURLM *m, long ms, void *user) {
  (void)m;
  (void)user;
  deadline = ms < 0 ? -1 : now() + (double)ms * 1e-3;
  return 0;
}

static const char *url;
static struct curl_slist *headers;

static void start_call(const char *id) {
  Call *c = free_calls;
  if (c != NULL) {
    free_calls = c->next_free;
  } else {
    c = calloc(1, sizeof *c);
    if (c == NULL || (c->easy = curl_easy_init()) == NULL) exit(1);
    curl_easy_setopt(c->easy, CURLOPT_URL, url);
    curl_easy_setopt(c->easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c->easy, CURLOPT_HEADERFUNCTION, discard);
    curl_easy_setopt(c->easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c->easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c->easy, CURLOPT_PRIVATE, c);
  }
  snprintf(c->id, sizeof c->id, "%s", id);
  curl_multi_add_handle(multi, c->easy);
}

static void finish_calls(void) {
  CURLMsg *msg;
  int left;
  while ((msg = curl_multi_info_read(multi, &left)) != NULL) {
    if (msg->msg != CURLMSG_DONE) continue;
    Call *c = NULL;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, (char **)&c);
    curl_multi_remove_handle(multi, c->easy);
    answer(FLOOR_CALL_ANSWER, c->id);
    c->next_free = free_calls;
    free_calls = c;
  }
}

// Handles one input line: answers initialize at once, starts a GET for any other request.
static void take_line(const char *line) {
  char id[32];
  if (!floor_copy_id(line, id, sizeof id)) return;  // a notification
  if (floor_is_initialize(line))
    answer(FLOOR_INITIALIZE_ANSWER, id);
  else
    start_call(id);
}

int main(void) {
  const char *base = getenv("LORWICK_BASE");
  const char *key = getenv("LORWICK_KEY");
  const char *maxconn = getenv("FLOOR_MAXCONNECTS");
  static char url_buf[512], auth[512];
  snprintf(url_buf, sizeof url_buf, "%s/api/v1/notes/42", base != NULL ? base : "http://127.0.0.1:9");
  snprintf(auth, sizeof auth, "Authorization: Bearer %s", key != NULL ? key : "");
  url = url_buf;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  headers = curl_slist_append(headers, FLOOR_USER_AGENT);
  headers = curl_slist_append(headers, FLOOR_ACCEPT);
  headers = curl_slist_append(headers, auth);
  headers = curl_slist_append(headers, FLOOR_GZIP);

  ep = epoll_create1(EPOLL_CLOEXEC);
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxconn != NULL ? atol(maxconn) : 100L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  struct epoll_event in_ev = {.events = EPOLLIN, .data.fd = 0};
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in_ev);

  // Input is taken at most kLinesPerTurn lines per turn of the loop, as lorwick-mcp takes its
  // messages: a burst then does not start all its transfers before any reply has come back,
  // and connections freed by early replies serve later calls.
  enum { kLinesPerTurn = 16 };
  static char in[1 << 20];
  size_t in_off = 0, in_len = 0;  // unconsumed input is in[in_off, in_len)
  int eof = 0, running = 0;
  struct epoll_event evs[256];
  for (;;) {
    int lines = 0;
    char *nl;
    while (lines < kLinesPerTurn && (nl = memchr(in + in_off, '\n', in_len - in_off)) != NULL) {
      *nl = '\0';
      take_line(in + in_off);
      in_off = (size_t)(nl + 1 - in);
      lines++;
    }
    int more = memchr(in + in_off, '\n', in_len - in_off) != NULL;
    if (eof && !more) break;
    finish_calls();
    // Ready sockets are taken before a due timer is run, as any event loop does: a timer that
    // libcurl sets to 0 again and again must not keep the loop from the sockets.
    int wait_ms = more ? 0 : -1;
    if (deadline >= 0 && !more) {
      double left = deadline - now();
      wait_ms = left <= 0 ? 0 : (int)(left * 1e3) + 1;
    }
    if (out_len > 0) flush_out();
    int n = epoll_wait(ep, evs, 256, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (deadline >= 0 && deadline <= now()) {
      deadline = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd != 0) {
        int flags = (evs[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                    (evs[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                    (evs[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi, fd, flags, &running);
        continue;
      }
      if (in_off > 0) {  // room at the end for what comes next
        memmove(in, in + in_off, in_len - in_off);
        in_len -= in_off;
        in_off = 0;
      }
      if (in_len == sizeof in) in_len = 0;  // one line longer than the buffer: dropped
      ssize_t r = read(0, in + in_len, sizeof in - in_len);
      if (r > 0) in_len += (size_t)r;
      else if (r == 0 || errno != EAGAIN) {
        eof = 1;
        epoll_ctl(ep, EPOLL_CTL_DEL, 0, NULL);
      }
    }
    finish_calls();
  }
  flush_out();
  return 0;
}
