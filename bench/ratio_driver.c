// Side-by-side driver for bench/ratio.sh: drives lorwick-mcp and floor_http with the same
// client over pipes against canned_api, and prints every figure next to floor_http's, taken in
// the same run, so that a busy machine moves both sides alike. Then measures lorwick-mcp alone
// against two local services of its own: one that answers after a delay and one that never
// answers; among these, how fast a cancelled call is answered, and whether calls and a ping
// still make progress when the system refuses new threads (an address-space cap).
//
// usage: ratio_driver [--quick] [--floor] LORWICK_MCP FLOOR_HTTP CANNED_API
//   --floor  the first program is another floor (bench/floor_multi.c), not lorwick-mcp: only
//            the side-by-side figures and its peak RSS, which need nothing of lorwick-mcp's own
//
// Everything it starts is a child that dies with it (PR_SET_PDEATHSIG) and that it kills on
// every way out; every wait has a deadline; every socket is on 127.0.0.1.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Clock, children, bail-out.

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

#define MAX_KIDS 32
static volatile pid_t kids[MAX_KIDS];

static void track(pid_t pid) {
  for (int i = 0; i < MAX_KIDS; i++)
    if (kids[i] == 0) { kids[i] = pid; return; }
  kill(pid, SIGKILL);  // more children than the table holds is a bug here; never leak one
  fprintf(stderr, "ratio_driver: child table full\n");
  exit(2);
}

static void untrack(pid_t pid) {
  for (int i = 0; i < MAX_KIDS; i++)
    if (kids[i] == pid) kids[i] = 0;
}

// Async-signal-safe: kill and reap every child still running.
static void kill_kids(void) {
  for (int i = 0; i < MAX_KIDS; i++) {
    pid_t p = kids[i];
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, NULL, 0);
      kids[i] = 0;
    }
  }
}

static void on_signal(int sig) {
  static const char msg[] = "ratio_driver: stopped by a signal (or its time budget ran out)\n";
  (void)!write(2, msg, sizeof msg - 1);
  kill_kids();
  _exit(128 + sig);
}

static void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "ratio_driver: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  kill_kids();
  exit(1);
}

// Waits for `pid` to end until `deadline`; kills it when the deadline passes. Returns the time
// it ended, or a negative value when it had to be killed.
static double reap(pid_t pid, double deadline) {
  int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
  double ended = -1;
  for (;;) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) { ended = now(); break; }
    double left = deadline - now();
    if (left <= 0) break;
    if (pfd >= 0) {
      struct pollfd p = {.fd = pfd, .events = POLLIN};
      poll(&p, 1, (int)(left * 1000) + 1);
    } else {
      usleep(500);
    }
  }
  if (ended < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
  }
  if (pfd >= 0) close(pfd);
  untrack(pid);
  return ended;
}

// ---------------------------------------------------------------------------------------------
// /proc readings.

static double cpu_seconds(pid_t pid) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char *p = strrchr(buf, ')');  // the command name may hold spaces and brackets
  if (!p) return -1;
  // After ')' come field 3 (state) ... field 13, then utime (14) and stime (15).
  unsigned long long ut = 0, st = 0;
  if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return -1;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// A "Name:   value kB" field of /proc/PID/status (or of a task's status file).
static long status_field(const char *path, const char *name) {
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t nl = strlen(name);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, name, nl) == 0 && line[nl] == ':') { v = atol(line + nl + 1); break; }
  fclose(f);
  return v;
}

static long proc_status(pid_t pid, const char *name) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  return status_field(path, name);
}

// Context switches of all the process's live threads, which is how often it woke up.
static long wakeups(pid_t pid) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR *d = opendir(path);
  if (!d) return -1;
  long sum = 0;
  struct dirent *e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char sp[320];
    snprintf(sp, sizeof sp, "/proc/%d/task/%s/status", (int)pid, e->d_name);
    long v = status_field(sp, "voluntary_ctxt_switches");
    long nv = status_field(sp, "nonvoluntary_ctxt_switches");
    if (v > 0) sum += v;
    if (nv > 0) sum += nv;
  }
  closedir(d);
  return sum;
}

// ---------------------------------------------------------------------------------------------
// A server under test: a child whose standard input and output are our pipes.

typedef struct {
  pid_t pid;
  int in;   // we write its standard input
  int out;  // we read its standard output
  char buf[1 << 16];
  size_t len;
  long answers, errors;
  char first_error[256];
  // One id to watch for: when a line with that id arrives, the time it was read and the line.
  long watch_id;  // -1: none
  double watch_at;
  char watch_line[256];
} Server;

static void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Forks a child that dies with this process: 0 in the child, its pid here.
static pid_t fork_child(void) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
  }
  return pid;
}

// Starts `bin` with our pipes as its standard streams. `as_cap` > 0 caps the child's address
// space (RLIMIT_AS, in bytes) before it runs the program.
static void spawn_capped(Server *s, const char *bin, const char *base, rlim_t as_cap) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    signal(SIGPIPE, SIG_DFL);
    setenv("LORWICK_BASE", base, 1);
    if (as_cap > 0) {
      struct rlimit cap = {.rlim_cur = as_cap, .rlim_max = as_cap};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
    }
    execl(bin, bin, (char *)NULL);
    _exit(127);
  }
  track(pid);
  close(in[0]);
  close(out[1]);
  memset(s, 0, sizeof *s);
  s->pid = pid;
  s->in = in[1];
  s->out = out[0];
  s->watch_id = -1;
  set_nonblock(s->in);
  set_nonblock(s->out);
}

static void spawn(Server *s, const char *bin, const char *base) { spawn_capped(s, bin, base, 0); }

// Writes all of `data` before `deadline`.
static void put(Server *s, const char *data, size_t n, double deadline) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = write(s->in, data + off, n - off);
    if (w > 0) { off += (size_t)w; continue; }
    if (w < 0 && errno != EAGAIN && errno != EINTR) die("write to the server: %s", strerror(errno));
    double left = deadline - now();
    if (left <= 0) die("the server stopped reading its input");
    struct pollfd p = {.fd = s->in, .events = POLLOUT};
    poll(&p, 1, (int)(left * 1000) + 1);
  }
}

// Whether `line` holds "id":<id> with nothing more to the number. The ids the driver watches
// for are chosen apart from every number a note's fields hold.
static int line_has_id(const char *line, long id) {
  char pat[40];
  int n = snprintf(pat, sizeof pat, "\"id\":%ld", id);
  for (const char *p = line; (p = strstr(p, pat)); p += n)
    if (p[n] < '0' || p[n] > '9') return 1;
  return 0;
}

// Counts one line of output: an answer is a line with an id and a result or error.
static int take_line(Server *s, const char *line) {
  if (!strstr(line, "\"id\":")) return 0;
  if (s->watch_id >= 0 && s->watch_at == 0 && line_has_id(line, s->watch_id)) {
    s->watch_at = now();
    snprintf(s->watch_line, sizeof s->watch_line, "%.200s", line);
  }
  int err = strstr(line, "\"error\":{") != NULL || strstr(line, "\"isError\":true") != NULL;
  if (!err && !strstr(line, "\"result\":")) return 0;
  s->answers++;
  if (err) {
    if (s->errors++ == 0) snprintf(s->first_error, sizeof s->first_error, "%.200s", line);
  }
  return 1;
}

// Reads what is there (waiting up to `wait_ms`) and counts the complete answers in it.
// Returns the number of answers counted, or -1 at end of output.
static int pump(Server *s, int wait_ms) {
  struct pollfd p = {.fd = s->out, .events = POLLIN};
  if (poll(&p, 1, wait_ms) <= 0) return 0;
  ssize_t r = read(s->out, s->buf + s->len, sizeof s->buf - 1 - s->len);
  if (r == 0) return -1;
  if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  s->len += (size_t)r;
  int got = 0;
  char *start = s->buf, *nl;
  while ((nl = memchr(start, '\n', s->len - (size_t)(start - s->buf)))) {
    *nl = 0;
    got += take_line(s, start);
    start = nl + 1;
  }
  s->len -= (size_t)(start - s->buf);
  memmove(s->buf, start, s->len);
  if (s->len == sizeof s->buf - 1) s->len = 0;  // a line longer than the buffer: not an answer we count
  return got;
}

// Waits until the line for the watched id has come, before `deadline`, without giving up the
// run. Returns 1 once it has come, 0 at the deadline, -1 when the server closed its output.
static int await_watch(Server *s, double deadline) {
  while (s->watch_at == 0) {
    double left = deadline - now();
    if (left <= 0) return 0;
    if (pump(s, (int)(left * 1000) + 1) < 0) return s->watch_at != 0 ? 1 : -1;
  }
  return 1;
}

// Waits until `n` more answers have come, before `deadline`.
static void await_answers(Server *s, long n, double deadline, const char *what) {
  long target = s->answers + n;
  while (s->answers < target) {
    double left = deadline - now();
    if (left <= 0) die("%s: %ld of %ld answers before the deadline", what, n - (target - s->answers), n);
    if (pump(s, (int)(left * 1000) + 1) < 0) die("%s: the server closed its output", what);
  }
}

static const char kInit[] =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"ratio\",\"version\":\"1\"}}}\n";
static const char kInitialized[] = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";

static int ping_line(char *buf, size_t cap, long id) {
  return snprintf(buf, cap, "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"ping\"}\n", id);
}

static int cancel_line(char *buf, size_t cap, long id) {
  return snprintf(buf, cap,
                  "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{"
                  "\"requestId\":%ld}}\n",
                  id);
}

static int call_line(char *buf, size_t cap, long id) {
  return snprintf(buf, cap,
                  "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"tools/call\",\"params\":{\"name\":"
                  "\"get_note\",\"arguments\":{\"note\":\"42\"}}}\n",
                  id);
}

static void call_once(Server *s, long id, double deadline) {
  char line[256];
  int n = call_line(line, sizeof line, id);
  put(s, line, (size_t)n, deadline);
  await_answers(s, 1, deadline, "get_note");
}

static void handshake(Server *s, double deadline) {
  put(s, kInit, sizeof kInit - 1, deadline);
  await_answers(s, 1, deadline, "initialize");
  put(s, kInitialized, sizeof kInitialized - 1, deadline);
}

// Writes `n` calls at once and reads their answers while writing, so that neither side blocks
// on a full pipe. Returns the wall time from the first byte written to the last answer read.
static double burst(Server *s, long first_id, long n, double deadline, const char *what) {
  size_t cap = (size_t)n * 160 + 1;
  char *data = malloc(cap);
  if (!data) die("out of memory");
  size_t len = 0;
  for (long i = 0; i < n; i++) len += (size_t)call_line(data + len, cap - len, first_id + i);
  long target = s->answers + n;
  size_t off = 0;
  double t0 = now();
  while (s->answers < target) {
    double left = deadline - now();
    if (left <= 0) die("%s: %ld of %ld answers before the deadline", what, n - (target - s->answers), n);
    struct pollfd p[2] = {{.fd = s->out, .events = POLLIN}, {.fd = s->in, .events = POLLOUT}};
    poll(p, off < len ? 2 : 1, (int)(left * 1000) + 1);
    if (off < len && (p[1].revents & (POLLOUT | POLLERR))) {
      ssize_t w = write(s->in, data + off, len - off);
      if (w > 0) off += (size_t)w;
      else if (w < 0 && errno != EAGAIN && errno != EINTR) die("%s: write: %s", what, strerror(errno));
    }
    if (p[0].revents & (POLLIN | POLLHUP))
      if (pump(s, 0) < 0) die("%s: the server closed its output", what);
  }
  double wall = now() - t0;
  free(data);
  return wall;
}

// Closes the server's input and waits for it to end (bounded), reading what it still writes.
// Returns seconds from closing the input to the process ending, or -1 when it had to be killed.
static double finish(Server *s, double limit) {
  close(s->in);
  double t0 = now(), deadline = t0 + limit;
  int pfd = (int)syscall(SYS_pidfd_open, s->pid, 0);
  int out_open = 1;
  while (pfd >= 0 && now() < deadline) {
    struct pollfd p[2] = {{.fd = pfd, .events = POLLIN}, {.fd = s->out, .events = POLLIN}};
    int left = (int)((deadline - now()) * 1000) + 1;
    poll(p, out_open ? 2 : 1, left);
    if (p[0].revents & POLLIN) break;
    if (out_open && (p[1].revents & (POLLIN | POLLHUP)) && pump(s, 0) < 0) out_open = 0;
  }
  if (pfd >= 0) close(pfd);
  double ended = reap(s->pid, deadline);
  close(s->out);
  return ended < 0 ? -1 : ended - t0;
}

// ---------------------------------------------------------------------------------------------
// Local services: canned_api (external program) and a delayed/silent service of our own.

typedef struct {
  pid_t pid;
  int port;
  int notify;  // our own service: a byte arrives once it has received `notify_at` requests
               // (`notify_at` < 0: a byte for every request; 0: never)
} Service;

static int read_port(int fd, double deadline) {
  char buf[32];
  size_t len = 0;
  while (len < sizeof buf - 1) {
    double left = deadline - now();
    if (left <= 0) return -1;
    struct pollfd p = {.fd = fd, .events = POLLIN};
    if (poll(&p, 1, (int)(left * 1000) + 1) <= 0) continue;
    ssize_t r = read(fd, buf + len, 1);
    if (r <= 0) return -1;
    if (buf[len] == '\n') break;
    len++;
  }
  buf[len] = 0;
  return atoi(buf);
}

static Service start_canned(const char *bin, int lifetime) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    dup2(out[1], 1);
    char secs[16];
    snprintf(secs, sizeof secs, "%d", lifetime);
    execl(bin, bin, "0", secs, (char *)NULL);
    _exit(127);
  }
  track(pid);
  close(out[1]);
  Service sv = {.pid = pid, .notify = -1};
  sv.port = read_port(out[0], now() + 10);
  close(out[0]);
  if (sv.port <= 0) die("canned_api did not print its port");
  return sv;
}

#define SVC_MAXFD 65536
#define SVC_QUEUE (1 << 17)

// A keep-alive HTTP service on 127.0.0.1 that answers each request `delay` seconds after it
// came (never, when `delay` < 0), then exits after `lifetime` seconds. Runs in a forked child.
static void run_slow_service(int port_fd, int notify_fd, double delay, int lifetime,
                             long notify_at) {
  signal(SIGPIPE, SIG_IGN);
  static const char body[] = "{\"note\":{\"id\":42,\"title\":\"t\",\"rev\":3,\"markdown\":\"body\"}}";
  char reply[256];
  int reply_len = snprintf(reply, sizeof reply,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: %zu\r\n\r\n%s",
                           sizeof body - 1, body);
  static char *buf[SVC_MAXFD];
  static size_t len[SVC_MAXFD];
  static unsigned gen[SVC_MAXFD];
  static struct { int fd; unsigned gen; double due; } queue[SVC_QUEUE];
  size_t qhead = 0, qtail = 0;
  long received = 0;
  int one = 1;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || bind(ls, (void *)&a, sizeof a) || listen(ls, 4096)) _exit(1);
  socklen_t al = sizeof a;
  getsockname(ls, (void *)&a, &al);
  dprintf(port_fd, "%d\n", ntohs(a.sin_port));
  close(port_fd);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  double end = now() + lifetime;
  while (now() < end) {
    int wait_ms = 100;
    if (qhead != qtail) {
      double d = queue[qhead % SVC_QUEUE].due - now();
      wait_ms = d <= 0 ? 0 : d < 0.1 ? (int)(d * 1000) + 1 : 100;
    }
    int n = epoll_wait(ep, evs, 256, wait_ms);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (c >= SVC_MAXFD) { close(c); continue; }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          len[c] = 0;
          if (!buf[c] && !(buf[c] = malloc(16384))) _exit(1);
        }
        continue;
      }
      ssize_t r = read(fd, buf[fd] + len[fd], 16384 - len[fd]);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0 || len[fd] + (size_t)r == 16384) {
        close(fd);
        gen[fd]++;
        len[fd] = 0;
        continue;
      }
      len[fd] += (size_t)r;
      char *p;
      while ((p = memmem(buf[fd], len[fd], "\r\n\r\n", 4))) {  // one request per header block
        size_t used = (size_t)(p + 4 - buf[fd]);
        memmove(buf[fd], buf[fd] + used, len[fd] - used);
        len[fd] -= used;
        if (++received == notify_at || notify_at < 0) (void)!write(notify_fd, "R", 1);
        if (delay >= 0 && qtail - qhead < SVC_QUEUE) {
          queue[qtail % SVC_QUEUE].fd = fd;
          queue[qtail % SVC_QUEUE].gen = gen[fd];
          queue[qtail % SVC_QUEUE].due = now() + delay;
          qtail++;
        }
      }
    }
    double t = now();
    while (qhead != qtail && queue[qhead % SVC_QUEUE].due <= t) {
      int fd = queue[qhead % SVC_QUEUE].fd;
      if (queue[qhead % SVC_QUEUE].gen == gen[fd]) (void)!write(fd, reply, (size_t)reply_len);
      qhead++;
    }
  }
  _exit(0);
}

static Service start_slow(double delay, int lifetime, long notify_at) {
  int port[2], notify[2];
  if (pipe2(port, O_CLOEXEC) || pipe2(notify, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    for (int i = 0; i < MAX_KIDS; i++) kids[i] = 0;  // the parent's children are not ours
    close(port[0]);
    close(notify[0]);
    run_slow_service(port[1], notify[1], delay, lifetime, notify_at);
  }
  track(pid);
  close(port[1]);
  close(notify[1]);
  Service sv = {.pid = pid, .notify = notify[0]};
  sv.port = read_port(port[0], now() + 10);
  close(port[0]);
  if (sv.port <= 0) die("the local test service did not start");
  return sv;
}

static void stop_service(Service *sv) {
  if (sv->pid > 0) {
    kill(sv->pid, SIGKILL);
    reap(sv->pid, now() + 5);
  }
  if (sv->notify >= 0) close(sv->notify);
  sv->pid = 0;
  sv->notify = -1;
}

static void base_of(char *out, size_t cap, int port) {
  snprintf(out, cap, "http://127.0.0.1:%d", port);
}

// ---------------------------------------------------------------------------------------------
// Statistics and printing.

enum { kMaxPairs = 64, kMaxLatencies = 1 << 18 };

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(const double *v, int n) {
  double tmp[kMaxPairs];
  if (n <= 0) return 0;
  if (n > kMaxPairs) n = kMaxPairs;
  memcpy(tmp, v, sizeof(double) * (size_t)n);
  qsort(tmp, (size_t)n, sizeof(double), cmp_double);
  return n % 2 ? tmp[n / 2] : (tmp[n / 2 - 1] + tmp[n / 2]) / 2;
}

static void print_loadavg(const char *when) {
  char buf[128] = "?";
  FILE *f = fopen("/proc/loadavg", "re");
  if (f) {
    if (!fgets(buf, sizeof buf, f)) strcpy(buf, "?");
    fclose(f);
  }
  buf[strcspn(buf, "\n")] = 0;
  printf("load average %s: %s\n", when, buf);
}

// One comparison row. Each figure was taken in pairs, one lorwick-mcp run right next to one
// floor_http run; the ratio shown is the median of the pairs' ratios, which shrugs off the
// stalls a busy machine throws in now and then. `pair_ratios` false: the two sides are totals
// over the phase and the ratio is theirs.
static void row(const char *name, const double *l, const double *f, int n, int pair_ratios,
                double scale, const char *target, double bound, int at_most) {
  double ratio[kMaxPairs];
  for (int i = 0; i < n; i++) ratio[i] = f[i] > 0 ? l[i] / f[i] : 0;
  double lm = median(l, n), fm = median(f, n);
  double r = pair_ratios ? median(ratio, n) : (fm > 0 ? lm / fm : 0);
  const char *verdict = bound <= 0 ? "" : (at_most ? r <= bound : r >= bound) ? "meets" : "misses";
  printf("%-42s %9.1f %9.1f %7.2fx  %-8s %-6s", name, lm * scale, fm * scale, r, target, verdict);
  if (pair_ratios && n > 1) {
    double tmp[kMaxPairs];
    memcpy(tmp, ratio, sizeof(double) * (size_t)n);
    qsort(tmp, (size_t)n, sizeof(double), cmp_double);
    printf("  (%d pairs; quartiles %.2f-%.2f)", n, tmp[n / 4], tmp[(3 * n) / 4]);
  }
  printf("\n");
}

// ---------------------------------------------------------------------------------------------

typedef struct {
  int starts, bursts, idle_secs, rss_delay, cancels;
  double seq_secs, slice_secs, refused_limit;
} Plan;

// Drains what is waiting on a non-blocking descriptor.
static void drain(int fd) {
  char junk[256];
  while (read(fd, junk, sizeof junk) > 0) {
  }
}

int main(int argc, char **argv) {
  Plan plan = {.starts = 15, .bursts = 12, .idle_secs = 5, .rss_delay = 10, .cancels = 20,
               .seq_secs = 5.0, .slice_secs = 0.25, .refused_limit = 150};
  int argi = 1, floor_only = 0;
  for (; argi < argc && strncmp(argv[argi], "--", 2) == 0; argi++) {
    if (strcmp(argv[argi], "--quick") == 0) {
      plan = (Plan){.starts = 5, .bursts = 3, .idle_secs = 2, .rss_delay = 10, .cancels = 7,
                    .seq_secs = 1.5, .slice_secs = 0.25, .refused_limit = 60};
    } else if (strcmp(argv[argi], "--floor") == 0) {
      floor_only = 1;
    } else {
      argi = argc;  // an unknown switch: the usage line below
    }
  }
  if (argc - argi != 3) {
    fprintf(stderr, "usage: %s [--quick] [--floor] LORWICK_MCP FLOOR_HTTP CANNED_API\n"
                    "  --floor: the first program is another floor, not lorwick-mcp: measure the\n"
                    "           side-by-side figures and its peak RSS only\n",
            argv[0]);
    return 2;
  }
  const char *bins[2] = {argv[argi], argv[argi + 1]};
  const char *names[2] = {"lorwick-mcp", "floor_http"};
  if (floor_only) {
    const char *slash = strrchr(bins[0], '/');
    names[0] = slash != NULL ? slash + 1 : bins[0];
  }
  const char *canned_bin = argv[argi + 2];
  const long kInFlight = 1000;

  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);
  sigaction(SIGALRM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
  alarm(540);  // the whole run's budget (ratio.sh gives the driver 600 s)
  setvbuf(stdout, NULL, _IOLBF, 0);

  // 1,000 connections at once need more descriptors than the usual soft limit.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Loopback only: no proxy may stand between the servers and the local services.
  const char *proxies[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy", "ALL_PROXY"};
  for (size_t i = 0; i < sizeof proxies / sizeof *proxies; i++) unsetenv(proxies[i]);
  setenv("NO_PROXY", "127.0.0.1", 1);
  setenv("LORWICK_KEY", "ratio-bench-key", 1);  // a read works either way; the header costs alike
  unsetenv("LORWICK_DEBUG");
  unsetenv("LORWICK_TIMEOUT");

  print_loadavg("at start");
  printf("plan: the two servers take turns: %d starts each; sequential calls in %.2f s slices "
         "for %.1f s each; %d bursts of %ld calls each\n",
         plan.starts, plan.slice_secs, plan.seq_secs, plan.bursts, kInFlight);

  Service canned = start_canned(canned_bin, 600);
  char canned_base[64];
  base_of(canned_base, sizeof canned_base, canned.port);

  // Start to first answer: spawn, initialize; then the first get_note, which also opens the
  // first connection. One start each in turn, the order flipping every pair.
  static double first[2][kMaxPairs], first_call[2][kMaxPairs];
  int starts = plan.starts < kMaxPairs ? plan.starts : kMaxPairs;
  for (int i = 0; i < starts; i++) {
    for (int k = 0; k < 2; k++) {
      int w = (i + k) % 2;
      Server *s = malloc(sizeof *s);
      if (!s) die("out of memory");
      double t0 = now();
      spawn(s, bins[w], canned_base);
      handshake(s, t0 + 20);
      first[w][i] = now() - t0;
      call_once(s, 1, t0 + 20);
      first_call[w][i] = now() - t0;
      if (s->errors) die("%s answered get_note with an error: %s", names[w], s->first_error);
      finish(s, 10);
      free(s);
    }
  }

  // Both servers up side by side, each warmed by one call that opens its connection, as an
  // agent's first call would.
  Server *sv[2];
  long id[2] = {2, 2};
  for (int w = 0; w < 2; w++) {
    if (!(sv[w] = malloc(sizeof *sv[w]))) die("out of memory");
    spawn(sv[w], bins[w], canned_base);
    handshake(sv[w], now() + 20);
    call_once(sv[w], 1, now() + 20);
  }

  // Sequential: each call waits for the previous answer, in slices taken in turn. A server
  // idles while the other runs, so its CPU over the phase is its own calls' only; CPU is summed
  // over the phase because a slice is too short for the clock-tick resolution of /proc.
  static double seq_wall[2][kMaxPairs], lat[2][kMaxLatencies];
  long lat_n[2] = {0, 0};
  double seq_cpu[2], c0[2], seq_total[2] = {0, 0};
  long seq_n[2] = {0, 0};
  int slices = (int)(plan.seq_secs / plan.slice_secs + 0.5);
  if (slices > kMaxPairs) slices = kMaxPairs;
  for (int w = 0; w < 2; w++) c0[w] = cpu_seconds(sv[w]->pid);
  for (int i = 0; i < slices; i++) {
    for (int k = 0; k < 2; k++) {
      int w = (i + k) % 2;
      long n = 0;
      double t0 = now(), t;
      double c = t0;
      do {
        call_once(sv[w], id[w]++, c + 30);
        n++;
        t = now();
        if (lat_n[w] < kMaxLatencies) lat[w][lat_n[w]++] = t - c;
        c = t;
      } while (t - t0 < plan.slice_secs);
      seq_wall[w][i] = (t - t0) / (double)n;
      seq_total[w] += t - t0;
      seq_n[w] += n;
    }
  }
  for (int w = 0; w < 2; w++) seq_cpu[w] = (cpu_seconds(sv[w]->pid) - c0[w]) / (double)seq_n[w];

  // 1,000 in flight: bursts written at once and each waited for in full, in turn.
  static double rate[2][kMaxPairs];
  double bur_cpu[2], bur_total[2] = {0, 0};
  int bursts = plan.bursts < kMaxPairs ? plan.bursts : kMaxPairs;
  for (int w = 0; w < 2; w++) c0[w] = cpu_seconds(sv[w]->pid);
  for (int i = 0; i < bursts; i++) {
    for (int k = 0; k < 2; k++) {
      int w = (i + k) % 2;
      double wall = burst(sv[w], id[w], kInFlight, now() + 60, "1,000 in flight");
      id[w] += kInFlight;
      rate[w][i] = (double)kInFlight / wall;
      bur_total[w] += wall;
    }
  }
  for (int w = 0; w < 2; w++)
    bur_cpu[w] = (cpu_seconds(sv[w]->pid) - c0[w]) / (double)(kInFlight * bursts);

  for (int w = 0; w < 2; w++) {
    if (sv[w]->errors)
      die("%s: %ld of %ld answers were errors; first: %s", names[w], sv[w]->errors,
          sv[w]->answers, sv[w]->first_error);
    finish(sv[w], 10);
    free(sv[w]);
    printf("%-12s sequential: %ld calls in %.2f s; in flight: %ld calls in %.2f s\n", names[w],
           seq_n[w], seq_total[w], kInFlight * bursts, bur_total[w]);
  }
  stop_service(&canned);

  printf("\n%-42s %9.9s %9s %8s  %-8s\n", "against canned_api",
         floor_only ? names[0] : "lorwick", "floor", "ratio", "target");
  row("start to first answer (initialize), ms", first[0], first[1], starts, 1, 1e3, "<= 1.3x",
      1.3, 1);
  row("start to first get_note answer, ms", first_call[0], first_call[1], starts, 1, 1e3, "-", 0,
      1);
  row("sequential get_note, wall per call, us", seq_wall[0], seq_wall[1], slices, 1, 1e6,
      "<= 1.3x", 1.3, 1);
  double lat_med[2];
  for (int w = 0; w < 2; w++) {
    qsort(lat[w], (size_t)lat_n[w], sizeof(double), cmp_double);
    lat_med[w] = lat[w][lat_n[w] / 2];
  }
  row("sequential get_note, median call, us", &lat_med[0], &lat_med[1], 1, 0, 1e6, "-", 0, 1);
  row("sequential get_note, server CPU/call, us", &seq_cpu[0], &seq_cpu[1], 1, 0, 1e6, "<= 1.5x",
      1.5, 1);
  row("1,000 in flight, calls/s", rate[0], rate[1], bursts, 1, 1, ">= 2x", 2.0, 0);
  row("1,000 in flight, server CPU/call, us", &bur_cpu[0], &bur_cpu[1], 1, 0, 1e6, "<= 1.5x", 1.5,
      1);
  printf("(medians over the pairs; CPU is utime+stime from /proc/PID/stat summed over the phase,\n"
         " %ld ticks/s; rows without a target are context: the first get_note includes the first\n"
         " connection, and the median call is the typical call's latency with stalls left out)\n",
         sysconf(_SC_CLK_TCK));
  printf("\n%s alone\n", names[0]);
  char base[64];

  // Peak RSS with 1,000 calls in flight to a service that answers after a delay.
  {
    Service slow = start_slow(plan.rss_delay, plan.rss_delay + 60, kInFlight);
    base_of(base, sizeof base, slow.port);
    Server *s = malloc(sizeof *s);
    if (!s) die("out of memory");
    spawn(s, bins[0], base);
    handshake(s, now() + 20);
    double t0 = now();
    char *data = malloc((size_t)kInFlight * 160);
    if (!data) die("out of memory");
    size_t len = 0;
    for (long i = 0; i < kInFlight; i++) len += (size_t)call_line(data + len, 160, 100 + i);
    long max_threads = 0, max_rss = 0;
    size_t off = 0;
    double deadline = t0 + plan.rss_delay + 45;
    while (s->answers < kInFlight + 1) {  // +1: the initialize answer
      if (now() > deadline) die("peak RSS: %ld of %ld answers in time", s->answers - 1, kInFlight);
      if (off < len) {
        ssize_t w = write(s->in, data + off, len - off);
        if (w > 0) off += (size_t)w;
      }
      if (pump(s, 20) < 0) die("peak RSS: the server closed its output");
      long th = proc_status(s->pid, "Threads"), rss = proc_status(s->pid, "VmRSS");
      if (th > max_threads) max_threads = th;
      if (rss > max_rss) max_rss = rss;
    }
    double took = now() - t0;
    long hwm = proc_status(s->pid, "VmHWM");
    free(data);
    if (s->errors) die("peak RSS: %ld error answers; first: %s", s->errors, s->first_error);
    finish(s, 10);
    free(s);
    stop_service(&slow);
    printf("%-58s %8.1f MB   target <= 20 MB   %s\n",
           "peak RSS (VmHWM), 1,000 in flight to a 10 s service", (double)hwm / 1024.0,
           hwm >= 0 && hwm <= 20 * 1024 ? "meets" : "misses");
    printf("   (all answers after %.1f s; most threads seen %ld, largest VmRSS sampled %.1f MB)\n",
           took, max_threads, (double)max_rss / 1024.0);
  }

  if (floor_only) {  // the rest is lorwick-mcp's own behaviour, which a floor does not have
    kill_kids();
    return 0;
  }

  // Exit after end of input with 1,000 calls in flight to a service that never answers.
  {
    Service mute = start_slow(-1, 120, kInFlight);
    base_of(base, sizeof base, mute.port);
    Server *s = malloc(sizeof *s);
    if (!s) die("out of memory");
    spawn(s, bins[0], base);
    handshake(s, now() + 20);
    char *data = malloc((size_t)kInFlight * 160);
    if (!data) die("out of memory");
    size_t len = 0;
    for (long i = 0; i < kInFlight; i++) len += (size_t)call_line(data + len, 160, 100 + i);
    put(s, data, len, now() + 30);
    free(data);
    // Wait until the service has all 1,000 requests, so that every call is really in flight.
    struct pollfd p = {.fd = mute.notify, .events = POLLIN};
    double deadline = now() + 60, t_all = now();
    int all = 0;
    while (!all && now() < deadline) {
      if (poll(&p, 1, 20) > 0) all = 1;
      pump(s, 0);
    }
    t_all = now() - t_all;
    long threads = proc_status(s->pid, "Threads");
    double took = finish(s, 10);
    free(s);
    stop_service(&mute);
    if (!all) printf("   (the service saw fewer than 1,000 requests within 60 s)\n");
    if (took < 0)
      printf("%-58s %8s      target <= 50 ms   misses\n",
             "exit after stdin EOF, 1,000 in flight to a silent service", "> 10 s");
    else
      printf("%-58s %8.1f ms   target <= 50 ms   %s\n",
             "exit after stdin EOF, 1,000 in flight to a silent service", took * 1e3,
             took <= 0.050 ? "meets" : "misses");
    printf("   (all 1,000 requests reached the service %.2f s after being written; %ld threads "
           "at EOF)\n",
           t_all, threads);
  }

  // Idle CPU: after a handshake and one call, nothing for a few seconds.
  {
    Service canned2 = start_canned(canned_bin, plan.idle_secs + 60);
    base_of(base, sizeof base, canned2.port);
    Server *s = malloc(sizeof *s);
    if (!s) die("out of memory");
    spawn(s, bins[0], base);
    handshake(s, now() + 20);
    call_once(s, 1, now() + 20);
    usleep(200 * 1000);  // let the first call's aftermath settle
    double c0 = cpu_seconds(s->pid), t0 = now();
    long w0 = wakeups(s->pid);
    while (now() - t0 < plan.idle_secs) {
      if (pump(s, 100) < 0) break;
    }
    double c1 = cpu_seconds(s->pid), wall = now() - t0;
    long w1 = wakeups(s->pid);
    long threads = proc_status(s->pid, "Threads");
    finish(s, 10);
    free(s);
    stop_service(&canned2);
    char label[80];
    snprintf(label, sizeof label, "idle CPU over %d s (after one call)", plan.idle_secs);
    printf("%-58s %8.2f %%    target 0 %%        %s\n", label, (c1 - c0) / wall * 100.0,
           c1 - c0 < 0.5 / (double)sysconf(_SC_CLK_TCK) ? "meets" : "misses");
    printf("   (%ld wake-ups, i.e. context switches of its %ld threads, in that time)\n",
           w1 >= w0 && w0 >= 0 ? w1 - w0 : -1, threads);
  }

  // Cancellation: one get_note to a service that never answers; once the request has reached
  // the service, cancel it and time from writing the cancellation to reading the call's answer,
  // which the program still writes for a cancelled call. One call at a time, on one process.
  {
    Service mute = start_slow(-1, 120, -1);  // a byte on `notify` for every request
    set_nonblock(mute.notify);
    base_of(base, sizeof base, mute.port);
    Server *s = malloc(sizeof *s);
    if (!s) die("out of memory");
    spawn(s, bins[0], base);
    handshake(s, now() + 20);
    int n = plan.cancels < kMaxPairs ? plan.cancels : kMaxPairs, done = 0;
    double took[kMaxPairs];
    char answer[256] = "", trouble[320] = "";
    for (int i = 0; i < n; i++) {
      long cid = 1000 + i;  // far from the note's own numbers, so a match is the call's id
      char line[256];
      drain(mute.notify);
      s->watch_id = cid;
      s->watch_at = 0;
      put(s, line, (size_t)call_line(line, sizeof line, cid), now() + 10);
      // Wait until the service has the request, so the cancellation finds the call at work.
      double deadline = now() + 10;
      int arrived = 0, closed = 0;
      while (!arrived && !closed && s->watch_at == 0) {
        double left = deadline - now();
        if (left <= 0) break;
        struct pollfd p[2] = {{.fd = mute.notify, .events = POLLIN}, {.fd = s->out, .events = POLLIN}};
        poll(p, 2, (int)(left * 1000) + 1);
        if (p[0].revents & POLLIN) arrived = 1;
        else if (p[0].revents & (POLLHUP | POLLERR)) break;  // the service is gone
        if ((p[1].revents & (POLLIN | POLLHUP)) && pump(s, 0) < 0) closed = 1;
      }
      if (s->watch_at != 0) {
        snprintf(trouble, sizeof trouble, "call %d was answered before it was cancelled: %.200s",
                 i + 1, s->watch_line);
        break;
      }
      if (closed) {
        snprintf(trouble, sizeof trouble, "the program closed its output at call %d", i + 1);
        break;
      }
      if (!arrived) {
        snprintf(trouble, sizeof trouble,
                 "call %d did not finish within 10 s: its request never reached the service", i + 1);
        break;
      }
      int len = cancel_line(line, sizeof line, cid);
      double t0 = now();
      put(s, line, (size_t)len, t0 + 10);
      int got = await_watch(s, t0 + 5);
      if (got <= 0) {
        snprintf(trouble, sizeof trouble,
                 got == 0 ? "call %d did not finish within 5 s of its cancellation"
                          : "the program closed its output after call %d was cancelled",
                 i + 1);
        break;
      }
      took[done++] = s->watch_at - t0;
      if (!answer[0]) snprintf(answer, sizeof answer, "%.200s", s->watch_line);
    }
    finish(s, 10);
    free(s);
    stop_service(&mute);
    if (done > 0) {
      double worst = 0, med = median(took, done);
      for (int i = 0; i < done; i++)
        if (took[i] > worst) worst = took[i];
      char label[80];
      snprintf(label, sizeof label, "cancellation to answer, median of %d (silent service)", done);
      printf("%-58s %8.3f ms   target < 1 ms     %s\n", label, med * 1e3,
             med < 1e-3 ? "meets" : "misses");
      snprintf(label, sizeof label, "cancellation to answer, worst of %d", done);
      printf("%-58s %8.3f ms   target < 1 ms     %s\n", label, worst * 1e3,
             worst < 1e-3 ? "meets" : "misses");
      printf("   (from writing notifications/cancelled to reading the call's answer line, each call\n"
             "    cancelled once the service had its request; first answer: %s)\n",
             answer);
    } else {
      printf("%-58s %8s      target < 1 ms     misses\n", "cancellation to answer", "none");
    }
    if (trouble[0]) printf("   (stopped after %d of %d: %s)\n", done, n, trouble);
  }

  // Progress when the system refuses new threads: an address-space cap that leaves room for the
  // program at idle but not for many more thread stacks (8 MiB each by default). Then 600 calls
  // to a service that answers after 10 s, and a ping behind them. A program that needs a thread
  // per call can only wait for calls to finish before it takes the next ones, the ping included.
  {
    const long kCalls = 600, kPingId = 900000;
    const double kDelay = 10, kLimit = plan.refused_limit;
    Service slow = start_slow(kDelay, (int)kLimit + 60, 0);
    base_of(base, sizeof base, slow.port);
    char line[256];
    Server *s = malloc(sizeof *s);
    if (!s) die("out of memory");

    // The program's address space at idle, uncapped: after the handshake and one ping.
    spawn(s, bins[0], base);
    handshake(s, now() + 20);
    s->watch_id = 1;
    s->watch_at = 0;
    put(s, line, (size_t)ping_line(line, sizeof line, 1), now() + 10);
    int got = await_watch(s, now() + 10);
    long idle_peak = proc_status(s->pid, "VmPeak");  // kB
    finish(s, 10);
    const char *label_ping = "threads refused: ping behind 600 calls answered";
    const char *label_all = "threads refused: all 600 calls (10 s service) answered";
    if (got <= 0 || idle_peak <= 0) {
      printf("%-58s %8s      (no figure: the uncapped program %s)\n", label_ping, "-",
             got <= 0 ? "did not answer a ping within 10 s" : "has no VmPeak to read");
    } else {
      rlim_t cap = ((rlim_t)idle_peak + 64 * 1024) * 1024;
      spawn_capped(s, bins[0], base, cap);
      // Under the cap: the handshake and a ping must still work, or there is nothing to measure.
      s->watch_id = 0;
      s->watch_at = 0;
      put(s, kInit, sizeof kInit - 1, now() + 10);
      got = await_watch(s, now() + 20);
      if (got > 0) {
        put(s, kInitialized, sizeof kInitialized - 1, now() + 10);
        s->watch_id = 2;
        s->watch_at = 0;
        put(s, line, (size_t)ping_line(line, sizeof line, 2), now() + 10);
        got = await_watch(s, now() + 10);
      }
      if (got <= 0) {
        printf("%-58s %8s      (no figure: under the cap the program did not %s)\n", label_ping,
               "-", got == 0 ? "answer the handshake and a ping within 20 s" : "start");
        finish(s, 10);
      } else {
        size_t cap_len = (size_t)kCalls * 160 + 128, len = 0, off = 0;
        char *data = malloc(cap_len);
        if (!data) die("out of memory");
        for (long i = 0; i < kCalls; i++) len += (size_t)call_line(data + len, cap_len - len, 1000 + i);
        len += (size_t)ping_line(data + len, cap_len - len, kPingId);
        long base_answers = s->answers, max_threads = 0;
        s->watch_id = kPingId;
        s->watch_at = 0;
        s->errors = 0;
        s->first_error[0] = 0;
        double t0 = now(), t_written = -1, t_all = -1, deadline = t0 + kLimit;
        int closed = 0;
        for (;;) {
          long calls = s->answers - base_answers - (s->watch_at != 0);
          if (calls >= kCalls && t_all < 0) t_all = now() - t0;
          if (t_all >= 0 && s->watch_at != 0) break;
          double left = deadline - now();
          if (left <= 0 || closed) break;
          struct pollfd p[2] = {{.fd = s->out, .events = POLLIN}, {.fd = s->in, .events = POLLOUT}};
          poll(p, off < len ? 2 : 1, left < 0.05 ? (int)(left * 1000) + 1 : 50);
          if (off < len && (p[1].revents & (POLLOUT | POLLERR))) {
            ssize_t w = write(s->in, data + off, len - off);
            if (w > 0) off += (size_t)w;
            else if (w < 0 && errno != EAGAIN && errno != EINTR) closed = 1;
            if (off == len) t_written = now() - t0;
          }
          if ((p[0].revents & (POLLIN | POLLHUP)) && pump(s, 0) < 0) closed = 1;
          long th = proc_status(s->pid, "Threads");
          if (th > max_threads) max_threads = th;
        }
        free(data);
        long calls = s->answers - base_answers - (s->watch_at != 0);
        long errors = s->errors - (s->watch_at != 0 && strstr(s->watch_line, "\"error\":{"));
        double t_ping = s->watch_at != 0 ? s->watch_at - t0 : -1;
        if (t_ping >= 0)
          printf("%-58s %8.2f s    target at once    %s\n", label_ping, t_ping,
                 t_ping <= 0.1 ? "meets" : "misses");
        else
          printf("%-58s %8s      target at once    misses (did not finish within %.0f s)\n",
                 label_ping, "-", kLimit);
        if (t_all >= 0)
          printf("%-58s %8.1f s    target about 10 s %s\n", label_all, t_all,
                 t_all <= kDelay + 1 ? "meets" : "misses");
        else
          printf("%-58s %8s      target about 10 s misses (did not finish within %.0f s: %ld of "
                 "%ld answered)\n",
                 label_all, "-", kLimit, calls, kCalls);
        char written[64] = "not all input was taken";
        if (t_written >= 0) snprintf(written, sizeof written, "all input taken after %.2f s", t_written);
        printf("   (RLIMIT_AS %.1f MiB = VmPeak at idle %.1f MiB + 64 MiB; %s; most threads seen "
               "%ld; times from the first byte written)\n",
               (double)cap / (1024.0 * 1024.0), (double)idle_peak / 1024.0, written, max_threads);
        if (errors > 0)
          printf("   (%ld of the %ld answers were errors; first: %.160s)\n", errors, calls,
                 s->first_error);
        if (closed) printf("   (the program closed its output or stopped reading its input)\n");
        finish(s, 10);
      }
    }
    free(s);
    stop_service(&slow);
  }
  kill_kids();
  return 0;
}
