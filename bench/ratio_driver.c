// Side-by-side driver for bench/ratio.sh: drives lorwick-mcp, floor_http and floor_multi with
// the same client over pipes against canned_api, and prints every figure next to the floors',
// taken in the same run, so that a busy machine moves all sides alike. Then measures lorwick-mcp
// against local services of its own, one that answers after a delay and one that never
// answers: its memory with 1,000 calls in flight beside floor_multi's, its CPU per call as the
// calls in flight grow, its memory after bursts that end by the calls' timeout, and behaviour
// only it has: exit after end of input, idle CPU, how fast a cancelled call is answered, and
// whether calls and a ping still make progress when the system refuses new threads.
//
// usage: ratio_driver [OPTIONS] LORWICK_MCP FLOOR_HTTP FLOOR_MULTI CANNED_API
//   --quick            fewer rounds, fewer calls in flight levels
//   --floor            the first program is another floor (e.g. floor_multi itself): only the
//                      figures that need nothing of lorwick-mcp's own (start-up, side by side,
//                      memory with 1,000 in flight)
//   --start-floor BIN  the start-up floor (canned answers, no libcurl) for the start-up ratio
//   --dynamic BIN      the dynamically linked build of the first program, started beside it
//   --multi-dynamic BIN  floor_multi linked otherwise than FLOOR_MULTI (e.g. with the system's
//                      shared libcurl), beside it in the memory figures for context
//   --summary FILE     appends one line per target: label, figure, target, verdict (tabs)
//   --only LIST        runs only these sections (comma-separated): start, side, rss, growth,
//                      burst, eof, idle, cancel, threads
//
// Everything it starts is a child that dies with it (PR_SET_PDEATHSIG) and that it kills on
// every way out; every wait has a deadline; every socket is on 127.0.0.1.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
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

// On-CPU time of the process's live threads to the nanosecond, summed from
// /proc/PID/task/*/schedstat: fine enough for a quarter-second slice or one burst, where
// /proc/PID/stat counts clock ticks. Threads that have ended are not in it (they are in
// cpu_seconds). -1 when the kernel does not keep it.
static double cpu_precise(pid_t pid) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR *d = opendir(path);
  if (!d) return -1;
  unsigned long long sum = 0;
  int any = 0;
  struct dirent *e;
  while ((e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    char sp[320];
    snprintf(sp, sizeof sp, "/proc/%d/task/%s/schedstat", (int)pid, e->d_name);
    FILE *f = fopen(sp, "re");
    if (!f) continue;
    unsigned long long ns;
    if (fscanf(f, "%llu", &ns) == 1) sum += ns, any = 1;
    fclose(f);
  }
  closedir(d);
  return any ? (double)sum * 1e-9 : -1;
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

// Several fields of /proc/PID/status in one read: VmRSS, RssAnon and Threads (kB, kB, count).
typedef struct {
  long rss, anon, threads;
} Mem;

static Mem proc_mem(pid_t pid) {
  Mem m = {-1, -1, -1};
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "re");
  if (!f) return m;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) m.rss = atol(line + 6);
    else if (strncmp(line, "RssAnon:", 8) == 0) m.anon = atol(line + 8);
    else if (strncmp(line, "Threads:", 8) == 0) m.threads = atol(line + 8);
  }
  fclose(f);
  return m;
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

static void loadavg(char *buf, size_t cap) {
  snprintf(buf, cap, "?");
  FILE *f = fopen("/proc/loadavg", "re");
  if (f) {
    if (!fgets(buf, (int)cap, f)) snprintf(buf, cap, "?");
    fclose(f);
  }
  buf[strcspn(buf, "\n")] = 0;
}

// A section's title with the load average beside it: on a shared machine the absolute figures
// drift with it.
static void section(const char *title) {
  char la[128];
  loadavg(la, sizeof la);
  printf("\n== %s   (load average %s)\n", title, la);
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
  long timeouts;        // error answers that name a timeout
  double last_at;       // when the latest answer was read
  char first_error[256];
  char first_other[256];  // the first error answer that is not a timeout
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

// Cores for the side-by-side section: the server under test runs on one, canned_api on the
// other, the same for every side. Left to the scheduler, where each process lands at its start
// sets a whole run's figures (the three servers of one run landing differently moved the
// in-flight ratio between 0.88x and 1.07x from run to run); kept apart, a round measures the
// server. -1: not pinned (a machine with one core, or a section that runs alone).
static int server_cpu = -1;

static void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);  // best effort
}

// Whether this machine has the two cores the side-by-side section keeps apart.
static int two_cores(void) {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2 &&
         CPU_ISSET(0, &set) && CPU_ISSET(1, &set);
}

// Starts `bin` with our pipes as its standard streams. `as_cap` > 0 caps the child's address
// space (RLIMIT_AS, in bytes) before it runs the program; `timeout` names LORWICK_TIMEOUT
// (NULL: unset, the program's default).
static void spawn_full(Server *s, const char *bin, const char *base, rlim_t as_cap,
                       const char *timeout) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    signal(SIGPIPE, SIG_DFL);
    pin_to(server_cpu);
    setenv("LORWICK_BASE", base, 1);
    if (timeout != NULL) setenv("LORWICK_TIMEOUT", timeout, 1);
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

static void spawn_capped(Server *s, const char *bin, const char *base, rlim_t as_cap) {
  spawn_full(s, bin, base, as_cap, NULL);
}

static void spawn(Server *s, const char *bin, const char *base) { spawn_full(s, bin, base, 0, NULL); }

static Server *new_server(void) {
  Server *s = malloc(sizeof *s);
  if (!s) die("out of memory");
  return s;
}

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
  s->last_at = now();
  if (err) {
    if (s->errors++ == 0) snprintf(s->first_error, sizeof s->first_error, "%.200s", line);
    if (strstr(line, "timeout") != NULL) s->timeouts++;
    else if (!s->first_other[0]) snprintf(s->first_other, sizeof s->first_other, "%.200s", line);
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

// Reads whatever comes until `until`, without giving up the run.
static void pump_until(Server *s, double until) {
  for (double left; (left = until - now()) > 0;)
    if (pump(s, (int)(left * 1000) + 1) < 0) break;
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

// `n` get_note calls with ids from `first_id`, one after the other in one buffer.
static char *make_calls(long first_id, long n, size_t *len) {
  size_t cap = (size_t)n * 160 + 1;
  char *data = malloc(cap);
  if (!data) die("out of memory");
  *len = 0;
  for (long i = 0; i < n; i++) *len += (size_t)call_line(data + *len, cap - *len, first_id + i);
  return data;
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
  size_t len;
  char *data = make_calls(first_id, n, &len);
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

// Calls written to several servers at once, each feed read while it is written, without giving
// up the run when a server falls short: the caller reports what came.
typedef struct {
  Server *s;
  char *data;
  size_t len, off;
  long target;       // the answer count at which this feed is done
  double t0, t_done; // first byte written; last answer read (0: not yet)
  int closed;        // the server closed its output or stopped taking input
} Feed;

static void feed_init(Feed *f, Server *s, long first_id, long n) {
  memset(f, 0, sizeof *f);
  f->s = s;
  f->data = make_calls(first_id, n, &f->len);
  f->target = s->answers + n;
}

// Runs the feeds until each is done or closed, or until `deadline`; calls `tick` (when given)
// at least every 20 ms. Returns 1 when every feed got all its answers.
static int feed_run(Feed *f, int nf, double deadline, void (*tick)(void *), void *arg) {
  double t = now();
  for (int i = 0; i < nf; i++) f[i].t0 = t;
  for (;;) {
    int open = 0;
    struct pollfd p[8];
    int at[8];
    int np = 0;
    for (int i = 0; i < nf && np < 7; i++) {
      if (f[i].closed || f[i].t_done > 0) continue;
      open++;
      at[np] = i;
      p[np++] = (struct pollfd){.fd = f[i].s->out, .events = POLLIN};
      if (f[i].off < f[i].len) {
        at[np] = ~i;
        p[np++] = (struct pollfd){.fd = f[i].s->in, .events = POLLOUT};
      }
    }
    if (tick) tick(arg);
    if (open == 0) break;
    double left = deadline - now();
    if (left <= 0) break;
    poll(p, (nfds_t)np, left < 0.02 ? (int)(left * 1000) + 1 : 20);
    for (int k = 0; k < np; k++) {
      Feed *x = &f[at[k] >= 0 ? at[k] : ~at[k]];
      if (at[k] < 0) {
        if (!(p[k].revents & (POLLOUT | POLLERR))) continue;
        ssize_t w = write(x->s->in, x->data + x->off, x->len - x->off);
        if (w > 0) x->off += (size_t)w;
        else if (w < 0 && errno != EAGAIN && errno != EINTR) x->closed = 1;
      } else if (p[k].revents & (POLLIN | POLLHUP)) {
        int r, reads = 0;
        while ((r = pump(x->s, 0)) > 0 && ++reads < 64) {  // what is there, within bounds
        }
        if (r < 0) x->closed = 1;
        if (x->s->answers >= x->target) x->t_done = x->s->last_at;
      }
    }
  }
  int all = 1;
  for (int i = 0; i < nf; i++) {
    free(f[i].data);
    f[i].data = NULL;
    if (f[i].t_done <= 0) all = 0;
  }
  return all;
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
  int notify;  // our own service: bytes arrive as `notify_at` says (see run_slow_service)
} Service;

static double later(double a, double b) { return a > b ? a : b; }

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

static Service start_canned(const char *bin, int lifetime, int cpu) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    dup2(out[1], 1);
    pin_to(cpu);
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

// Notification modes of the service besides a request count (> 0: one byte once it has
// received that many requests).
enum { kNotifyNever = 0, kNotifyEach = -1, kNotifyPeak = -2 };
static const double kGateWait = 60;

// A keep-alive HTTP service on 127.0.0.1 that answers each request `delay` seconds after it
// came (never, when `delay` < 0), then exits after `lifetime` seconds. Runs in a forked child.
// `gate` > 0 holds every answer until `gate` requests have come (or kGateWait seconds have
// passed since the first), so that that many calls are surely waiting together however fast the
// program sends them; then each request is answered `delay` after it came, or at once if that
// time has passed.
// `notify_at` > 0: a byte on `notify_fd` once that many requests have come; kNotifyEach: a byte
// for every request; kNotifyPeak: a byte each time the requests waiting for their answer reach
// a new peak, so that the bytes read add up to the most ever waiting at once (for a silent
// service: the requests on connections still open).
// It holds as many connections as its open-file limit allows, less a margin: at that point it
// stops accepting (the kernel's backlog holds the next ones, connected but unread, which a
// silent service does not tell apart) and takes up accepting again when connections close.
static void run_slow_service(int port_fd, int notify_fd, double delay, int lifetime,
                             long notify_at, long gate) {
  signal(SIGPIPE, SIG_IGN);
  set_nonblock(notify_fd);  // a driver that does not read its notifications never stalls us
  static const char body[] = "{\"note\":{\"id\":42,\"title\":\"t\",\"rev\":3,\"markdown\":\"body\"}}";
  char reply[256];
  int reply_len = snprintf(reply, sizeof reply,
                           "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: %zu\r\n\r\n%s",
                           sizeof body - 1, body);
  static char *buf[SVC_MAXFD];
  static size_t len[SVC_MAXFD];
  static unsigned gen[SVC_MAXFD];
  static long pend[SVC_MAXFD];  // silent service: requests read on each open connection
  static struct { int fd; unsigned gen; double due; } queue[SVC_QUEUE];
  size_t qhead = 0, qtail = 0, peak = 0;
  long received = 0, pending = 0;
  double open_at = gate > 0 ? INFINITY : -INFINITY, first_at = 0;
  int one = 1;
  struct rlimit rl;
  long cap = SVC_MAXFD - 64, open_conns = 0;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      (long)rl.rlim_cur - 64 < cap)
    cap = (long)rl.rlim_cur - 64;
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
  int accepting = 1;
  double end = now() + lifetime;
  while (now() < end) {
    int wait_ms = 100;
    if (first_at > 0 && open_at == INFINITY && now() > first_at + kGateWait) open_at = now();
    if (qhead != qtail) {
      double d = later(queue[qhead % SVC_QUEUE].due, open_at) - now();
      wait_ms = d <= 0 ? 0 : d < 0.1 ? (int)(d * 1000) + 1 : 100;
    }
    int n = epoll_wait(ep, evs, 256, wait_ms);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        while (accepting) {
          int c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) {
            // Out of descriptors: stop watching the listener, or it would wake us at once
            // forever; closing connections let us take it up again.
            if (errno == EMFILE || errno == ENFILE) {
              epoll_ctl(ep, EPOLL_CTL_DEL, ls, NULL);
              accepting = 0;
            }
            break;
          }
          if (c >= SVC_MAXFD) { close(c); continue; }
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
          len[c] = 0;
          if (!buf[c] && !(buf[c] = malloc(16384))) _exit(1);
          if (++open_conns >= cap) {
            epoll_ctl(ep, EPOLL_CTL_DEL, ls, NULL);
            accepting = 0;
          }
        }
        continue;
      }
      ssize_t r = read(fd, buf[fd] + len[fd], 16384 - len[fd]);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0 || len[fd] + (size_t)r == 16384) {
        close(fd);
        gen[fd]++;
        len[fd] = 0;
        pending -= pend[fd];
        pend[fd] = 0;
        if (--open_conns < cap && !accepting) {
          epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
          accepting = 1;
        }
        continue;
      }
      len[fd] += (size_t)r;
      char *p;
      while ((p = memmem(buf[fd], len[fd], "\r\n\r\n", 4))) {  // one request per header block
        size_t used = (size_t)(p + 4 - buf[fd]);
        memmove(buf[fd], buf[fd] + used, len[fd] - used);
        len[fd] -= used;
        ++received;
        if (received == 1) first_at = now();
        if (received == gate) open_at = now();
        if (received == notify_at || notify_at == kNotifyEach) (void)!write(notify_fd, "R", 1);
        if (delay < 0) {
          pend[fd]++;
          pending++;
        }
        if (delay >= 0 && qtail - qhead < SVC_QUEUE) {
          queue[qtail % SVC_QUEUE].fd = fd;
          queue[qtail % SVC_QUEUE].gen = gen[fd];
          queue[qtail % SVC_QUEUE].due = now() + delay;
          qtail++;
        }
        size_t waiting = delay >= 0 ? qtail - qhead : (size_t)pending;
        if (notify_at == kNotifyPeak && waiting > peak) {
          // Bytes for every step up; the pipe holds 64 KiB, the driver reads as it goes.
          char steps[256];
          size_t k = waiting - peak < sizeof steps ? waiting - peak : sizeof steps;
          memset(steps, 'P', k);
          (void)!write(notify_fd, steps, k);
          peak += k;
        }
      }
    }
    double t = now();
    while (qhead != qtail && later(queue[qhead % SVC_QUEUE].due, open_at) <= t) {
      int fd = queue[qhead % SVC_QUEUE].fd;
      if (queue[qhead % SVC_QUEUE].gen == gen[fd]) (void)!write(fd, reply, (size_t)reply_len);
      qhead++;
    }
  }
  _exit(0);
}

static Service start_slow_gated(double delay, int lifetime, long notify_at, long gate) {
  int port[2], notify[2];
  if (pipe2(port, O_CLOEXEC) || pipe2(notify, O_CLOEXEC)) die("pipe2: %s", strerror(errno));
  pid_t pid = fork_child();
  if (pid == 0) {
    for (int i = 0; i < MAX_KIDS; i++) kids[i] = 0;  // the parent's children are not ours
    // Nothing of the driver's stays open here: a copy of a server's input pipe would keep that
    // server from ever seeing the end of its input.
    int p = port[1], q = notify[1];
    if (p < q) {
      if (p > 3) syscall(SYS_close_range, 3, p - 1, 0);
      if (q > p + 1) syscall(SYS_close_range, p + 1, q - 1, 0);
      syscall(SYS_close_range, q + 1, ~0U, 0);
    } else {
      if (q > 3) syscall(SYS_close_range, 3, q - 1, 0);
      if (p > q + 1) syscall(SYS_close_range, q + 1, p - 1, 0);
      syscall(SYS_close_range, p + 1, ~0U, 0);
    }
    run_slow_service(p, q, delay, lifetime, notify_at, gate);
  }
  track(pid);
  close(port[1]);
  close(notify[1]);
  Service sv = {.pid = pid, .notify = notify[0]};
  sv.port = read_port(port[0], now() + 10);
  close(port[0]);
  if (sv.port <= 0) die("the local test service did not start");
  set_nonblock(sv.notify);
  return sv;
}

static Service start_slow(double delay, int lifetime, long notify_at) {
  return start_slow_gated(delay, lifetime, notify_at, 0);
}

// Reads the service's notification bytes that have come; returns how many.
static long notifications(Service *sv) {
  char junk[4096];
  long n = 0;
  ssize_t r;
  while ((r = read(sv->notify, junk, sizeof junk)) > 0) n += r;
  return n;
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
// Statistics, printing and the summary.

enum { kMaxPairs = 64, kMaxLatencies = 1 << 18 };

static int cmp_double(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

// The median of the values that are not NAN (NAN when there are none).
static double median(const double *v, int n) {
  double tmp[kMaxPairs];
  int k = 0;
  for (int i = 0; i < n && k < kMaxPairs; i++)
    if (!isnan(v[i])) tmp[k++] = v[i];
  if (k == 0) return NAN;
  qsort(tmp, (size_t)k, sizeof(double), cmp_double);
  return k % 2 ? tmp[k / 2] : (tmp[k / 2 - 1] + tmp[k / 2]) / 2;
}

static FILE *summary;

// One line of the summary that bench/ratio.sh prints at the end.
static void note(const char *what, const char *target, const char *verdict, const char *fmt, ...) {
  if (!summary) return;
  char figure[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(figure, sizeof figure, fmt, ap);
  va_end(ap);
  fprintf(summary, "%s\t%s\t%s\t%s\n", what, figure, target, verdict);
  fflush(summary);
}

static const char *verdict_of(int ok) { return ok ? "meets" : "misses"; }

// The column titles of a table: the label column, then one per program.
static void header(const char *label, int ncols, const char *const *names) {
  printf("%-44s", label);
  for (int c = 0; c < ncols; c++) printf(" %11.11s", names[c]);
  printf("  %7s  %-22s\n", "ratio", "target");
}

// One comparison row: the median of each column's samples (scaled), then column `num`'s figure
// over column `den`'s. With `pair_ratios`, the samples were taken in rounds, one of each program
// right next to the others, and the ratio is the median of the rounds' ratios, which shrugs off
// the stalls a busy machine throws in now and then; without, each column holds one total over
// the phase and the ratio is theirs. `bound` <= 0: a row without a target. Returns the ratio.
static double row(const char *label, int ncols, double *const *cols, int n, int pair_ratios,
                  double scale, int num, int den, const char *target, double bound, int at_most,
                  const char *summary_label) {
  double ratio[kMaxPairs];
  int nr = 0;
  for (int i = 0; i < n && i < kMaxPairs; i++)
    if (!isnan(cols[num][i]) && !isnan(cols[den][i]) && cols[den][i] > 0)
      ratio[nr++] = cols[num][i] / cols[den][i];
  double nm = median(cols[num], n), dm = median(cols[den], n);
  double r = pair_ratios ? median(ratio, nr) : (dm > 0 ? nm / dm : NAN);
  const char *verdict = bound <= 0 ? "" : isnan(r) ? "misses" : verdict_of(at_most ? r <= bound : r >= bound);
  printf("%-44s", label);
  for (int c = 0; c < ncols; c++) {
    double m = median(cols[c], n);
    if (isnan(m)) printf(" %11s", "-");
    else printf(" %11.1f", m * scale);
  }
  if (isnan(r)) printf("  %7s", "-");
  else printf("  %6.2fx", r);
  printf("  %-22s %s", target, verdict);
  if (pair_ratios && nr > 1) {
    double tmp[kMaxPairs];
    memcpy(tmp, ratio, sizeof(double) * (size_t)nr);
    qsort(tmp, (size_t)nr, sizeof(double), cmp_double);
    printf("  (%d rounds; quartiles %.2f-%.2f)", nr, tmp[nr / 4], tmp[(3 * nr) / 4]);
  }
  printf("\n");
  if (summary_label && bound > 0) note(summary_label, target, verdict, "%.2fx", r);
  return r;
}

// ---------------------------------------------------------------------------------------------

typedef struct {
  int starts, bursts, idle_secs, rss_delay, cancels;
  double seq_secs, slice_secs, refused_limit;
  int quick;
} Plan;

// Drains what is waiting on a non-blocking descriptor.
static void drain(int fd) {
  char junk[256];
  while (read(fd, junk, sizeof junk) > 0) {
  }
}

static int wanted(const char *only, const char *name) {
  if (only == NULL) return 1;
  size_t n = strlen(name);
  for (const char *p = only; (p = strstr(p, name)); p += n)
    if ((p == only || p[-1] == ',') && (p[n] == ',' || p[n] == 0)) return 1;
  return 0;
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

enum { L = 0, H = 1, M = 2 };  // the program measured, floor_http, floor_multi
static const long kInFlight = 1000;

// ---------------------------------------------------------------------------------------------
// Start to first answer: spawn, initialize; then the first get_note, which also opens the first
// connection. Each program started once per round, the order turning every round.

static void run_starts(const Plan *plan, const char *const *bins, const char *const *names,
                       const char *start_floor, const char *dynamic, const char *canned_base) {
  section("start-up: start to the first answer, against canned_api");
  // Columns: the program, the start-up floor, floor_http, the dynamic build.
  enum { P = 0, F = 1, FH = 2, D = 3 };
  const char *cbin[4] = {bins[L], start_floor, bins[H], dynamic};
  static double init[4][kMaxPairs], first_call[4][kMaxPairs];
  int starts = plan->starts < kMaxPairs ? plan->starts : kMaxPairs;
  int order[4], np = 0;
  for (int c = 0; c < 4; c++)
    if (cbin[c] != NULL) order[np++] = c;
  for (int c = 0; c < 4; c++)
    for (int i = 0; i < kMaxPairs; i++) init[c][i] = first_call[c][i] = NAN;
  for (int i = 0; i < starts; i++) {
    for (int k = 0; k < np; k++) {
      int c = order[(i + k) % np];
      Server *s = new_server();
      double t0 = now();
      spawn(s, cbin[c], canned_base);
      handshake(s, t0 + 20);
      init[c][i] = now() - t0;
      if (c != F) {  // the start-up floor makes no HTTP request; its call answer is canned
        call_once(s, 1, t0 + 20);
        first_call[c][i] = now() - t0;
        if (s->errors) die("%s answered get_note with an error: %s", base_name(cbin[c]), s->first_error);
      }
      finish(s, 10);
      free(s);
    }
  }
  printf("%d starts of each program, in turn; ms from fork to the answer read\n", starts);
  const char *cn[4] = {names[L], "floor", "floor_http", "dynamic"};
  header("", 4, cn);
  double *ci[4] = {init[0], init[1], init[2], init[3]};
  double *cf[4] = {first_call[0], first_call[1], first_call[2], first_call[3]};
  row("initialize answered, ms", 4, ci, starts, 1, 1e3, P, F, "<= 1.3x floor", 1.3, 1,
      "start to initialize answered / floor");
  row("first get_note answered, ms", 4, cf, starts, 1, 1e3, P, FH, "<= 1.1x floor_http", 1.1, 1,
      "start to first get_note / floor_http");
  if (dynamic != NULL) {
    row("  dynamic build: initialize answered, ms", 4, ci, starts, 1, 1e3, D, F, "(context) x floor",
        0, 1, NULL);
    row("  dynamic build: first get_note answered, ms", 4, cf, starts, 1, 1e3, D, FH,
        "(context) x floor_http", 0, 1, NULL);
  }
  printf("(the dynamic column is the same source built with shared libcurl and libc (the release\n"
         " preset), a context row; the floor answers from canned replies with no libcurl)\n");
}

// ---------------------------------------------------------------------------------------------
// Side by side against canned_api: sequential calls, then bursts of 1,000 in flight.

static void run_side(const Plan *plan, const char *const *bins, const char *const *names,
                     const char *canned_base) {
  section("side by side against canned_api: sequential calls, then 1,000 in flight");
  if (two_cores()) {
    server_cpu = 0;
    printf("(each server runs on core 0 and canned_api on core 1)\n");
  }
  enum { N = 3 };
  Server *sv[N];
  long id[N] = {2, 2, 2};
  // Each warmed by one call that opens its connection, as an agent's first call would.
  for (int w = 0; w < N; w++) {
    sv[w] = new_server();
    spawn(sv[w], bins[w], canned_base);
    handshake(sv[w], now() + 20);
    call_once(sv[w], 1, now() + 20);
  }
  server_cpu = -1;  // the later sections' programs run where the scheduler puts them

  // Sequential: each call waits for the previous answer, in slices taken in turn. A server
  // idles while the others run, so its CPU over the phase is its own calls' only; CPU is summed
  // over the phase because a slice is too short for the clock-tick resolution of /proc.
  static double seq_wall[N][kMaxPairs], seq_cpu[N][kMaxPairs], lat[N][kMaxLatencies];
  long lat_n[N] = {0};
  double c0[N], seq_total[N] = {0}, seq_precise[N] = {0}, seq_ticks[N];
  long seq_n[N] = {0};
  int slices = (int)(plan->seq_secs / plan->slice_secs + 0.5);
  if (slices > kMaxPairs) slices = kMaxPairs;
  for (int w = 0; w < N; w++) c0[w] = cpu_seconds(sv[w]->pid);
  for (int i = 0; i < slices; i++) {
    for (int k = 0; k < N; k++) {
      int w = (i + k) % N;
      long n = 0;
      double p0 = cpu_precise(sv[w]->pid);
      double t0 = now(), t;
      double c = t0;
      do {
        call_once(sv[w], id[w]++, c + 30);
        n++;
        t = now();
        if (lat_n[w] < kMaxLatencies) lat[w][lat_n[w]++] = t - c;
        c = t;
      } while (t - t0 < plan->slice_secs);
      double p1 = cpu_precise(sv[w]->pid);
      seq_wall[w][i] = (t - t0) / (double)n;
      seq_cpu[w][i] = p0 >= 0 && p1 >= 0 ? (p1 - p0) / (double)n : NAN;
      seq_precise[w] += p1 - p0;
      seq_total[w] += t - t0;
      seq_n[w] += n;
    }
  }
  for (int w = 0; w < N; w++) seq_ticks[w] = cpu_seconds(sv[w]->pid) - c0[w];

  // 1,000 in flight: bursts written at once and each waited for in full, in turn.
  static double rate[N][kMaxPairs], bur_cpu[N][kMaxPairs];
  double bur_total[N] = {0}, bur_precise[N] = {0}, bur_ticks[N];
  int bursts = plan->bursts < kMaxPairs ? plan->bursts : kMaxPairs;
  for (int w = 0; w < N; w++) c0[w] = cpu_seconds(sv[w]->pid);
  for (int i = 0; i < bursts; i++) {
    for (int k = 0; k < N; k++) {
      int w = (i + k) % N;
      double p0 = cpu_precise(sv[w]->pid);
      double wall = burst(sv[w], id[w], kInFlight, now() + 60, "1,000 in flight");
      double p1 = cpu_precise(sv[w]->pid);
      id[w] += kInFlight;
      rate[w][i] = (double)kInFlight / wall;
      bur_cpu[w][i] = p0 >= 0 && p1 >= 0 ? (p1 - p0) / (double)kInFlight : NAN;
      bur_precise[w] += p1 - p0;
      bur_total[w] += wall;
    }
  }
  for (int w = 0; w < N; w++) bur_ticks[w] = cpu_seconds(sv[w]->pid) - c0[w];

  // The per-round figures leave out threads that ended within the phase; when they fall short
  // of the clock-tick totals by more than the ticks' own grain, the totals are used instead.
  int seq_rounds = 1, bur_rounds = 1;
  double tick = 1.0 / (double)sysconf(_SC_CLK_TCK);
  for (int w = 0; w < N; w++) {
    if (isnan(seq_cpu[w][0]) || seq_ticks[w] - seq_precise[w] > 0.1 * seq_ticks[w] + 3 * tick)
      seq_rounds = 0;
    if (isnan(bur_cpu[w][0]) || bur_ticks[w] - bur_precise[w] > 0.1 * bur_ticks[w] + 3 * tick)
      bur_rounds = 0;
  }
  if (!seq_rounds)
    for (int w = 0; w < N; w++) seq_cpu[w][0] = seq_ticks[w] / (double)seq_n[w];
  if (!bur_rounds)
    for (int w = 0; w < N; w++) bur_cpu[w][0] = bur_ticks[w] / (double)(kInFlight * bursts);

  for (int w = 0; w < N; w++) {
    if (sv[w]->errors)
      die("%s: %ld of %ld answers were errors; first: %s", names[w], sv[w]->errors,
          sv[w]->answers, sv[w]->first_error);
    finish(sv[w], 10);
    free(sv[w]);
    printf("%-12s sequential: %ld calls in %.2f s; in flight: %ld calls in %.2f s\n", names[w],
           seq_n[w], seq_total[w], kInFlight * bursts, bur_total[w]);
  }

  header("", N, names);
  double *sw[N] = {seq_wall[0], seq_wall[1], seq_wall[2]};
  row("sequential get_note, wall per call, us", N, sw, slices, 1, 1e6, L, H,
      "<= 1.3x floor_http", 1.3, 1, "sequential wall per call / floor_http");
  double lat_med[N][1];
  for (int w = 0; w < N; w++) {
    qsort(lat[w], (size_t)lat_n[w], sizeof(double), cmp_double);
    lat_med[w][0] = lat[w][lat_n[w] / 2];
  }
  double *lm[N] = {lat_med[0], lat_med[1], lat_med[2]};
  row("sequential get_note, median call, us", N, lm, 1, 0, 1e6, L, H, "(context) x floor_http", 0,
      1, NULL);
  double *scp[N] = {seq_cpu[0], seq_cpu[1], seq_cpu[2]};
  row("sequential get_note, server CPU/call, us", N, scp, seq_rounds ? slices : 1, seq_rounds, 1e6,
      L, H, "<= 1.5x floor_http", 1.5, 1, "sequential CPU per call / floor_http");
  double *rt[N] = {rate[0], rate[1], rate[2]};
  row("1,000 in flight, calls/s", N, rt, bursts, 1, 1, L, M, ">= 0.9x floor_multi", 0.9, 0,
      "1,000 in flight calls/s / floor_multi");
  row("  the same beside floor_http", N, rt, bursts, 1, 1, L, H, "(context) x floor_http", 0, 0,
      NULL);
  double *bcp[N] = {bur_cpu[0], bur_cpu[1], bur_cpu[2]};
  int nb = bur_rounds ? bursts : 1;
  row("1,000 in flight, server CPU/call, us", N, bcp, nb, bur_rounds, 1e6, L, M,
      "<= 1.2x floor_multi", 1.2, 1, "1,000 in flight CPU per call / floor_multi");
  row("  the same beside floor_http", N, bcp, nb, bur_rounds, 1e6, L, H, "(context) x floor_http", 0,
      1, NULL);
  printf("(medians over the rounds; CPU is each round's on-CPU time of the server's threads from\n"
         " /proc/PID/task/*/schedstat%s; rows without a target are context: the median call is\n"
         " the typical call's latency with stalls left out)\n",
         seq_rounds && bur_rounds ? ""
                                  : " (where threads ended within a phase: utime+stime from\n"
                                    " /proc/PID/stat summed over it instead)");
}

// ---------------------------------------------------------------------------------------------
// Memory with 1,000 calls in flight: the program, floor_multi and (for context) another build
// of floor_multi, all at once, each against a service of its own that answers after 10 s.

enum { kRssMax = 3 };

typedef struct {
  int n;
  Server *s[kRssMax];
  Service *sv[kRssMax];
  long base[kRssMax];   // answers before the calls (the initialize answer)
  int all_in[kRssMax];  // the service has every request
  long plateau_anon[kRssMax], plateau_rss[kRssMax], max_anon[kRssMax], max_threads[kRssMax];
  double t_all_in[kRssMax], t0;
} RssWatch;

static void rss_tick(void *arg) {
  RssWatch *r = arg;
  for (int i = 0; i < r->n; i++) {
    if (!r->all_in[i] && notifications(r->sv[i]) > 0) {
      r->all_in[i] = 1;
      r->t_all_in[i] = now() - r->t0;
    }
    Mem m = proc_mem(r->s[i]->pid);
    if (m.anon > r->max_anon[i]) r->max_anon[i] = m.anon;
    if (m.threads > r->max_threads[i]) r->max_threads[i] = m.threads;
    // The plateau: every call has reached the service and none is answered yet.
    if (r->all_in[i] && r->s[i]->answers == r->base[i]) {
      if (m.anon > r->plateau_anon[i]) r->plateau_anon[i] = m.anon;
      if (m.rss > r->plateau_rss[i]) r->plateau_rss[i] = m.rss;
    }
  }
}

static void run_rss(const Plan *plan, const char *const *bins, const char *const *names,
                    const char *extra_bin, const char *extra_name) {
  section("memory with 1,000 calls in flight to a service that answers after 10 s");
  const char *rbin[kRssMax] = {bins[L], bins[M], extra_bin};
  const char *rname[kRssMax] = {names[L], names[M], extra_name};
  int n = extra_bin != NULL ? 3 : 2;
  Service svc[kRssMax];
  // The services first: a service forked later would hold copies of the servers' pipes.
  for (int i = 0; i < n; i++) svc[i] = start_slow(plan->rss_delay, plan->rss_delay + 90, kInFlight);
  RssWatch r;
  memset(&r, 0, sizeof r);
  r.n = n;
  Mem idle[kRssMax];
  for (int i = 0; i < n; i++) {
    char base[64];
    base_of(base, sizeof base, svc[i].port);
    r.s[i] = new_server();
    r.sv[i] = &svc[i];
    spawn(r.s[i], rbin[i], base);
    handshake(r.s[i], now() + 20);
  }
  for (int i = 0; i < n; i++) pump_until(r.s[i], now() + 0.1);
  for (int i = 0; i < n; i++) {
    idle[i] = proc_mem(r.s[i]->pid);
    r.base[i] = r.s[i]->answers;
  }
  Feed f[kRssMax];
  for (int i = 0; i < n; i++) feed_init(&f[i], r.s[i], 100, kInFlight);
  r.t0 = now();
  int all = feed_run(f, n, r.t0 + plan->rss_delay + 60, rss_tick, &r);
  long hwm[kRssMax];
  for (int i = 0; i < n; i++) hwm[i] = proc_status(r.s[i]->pid, "VmHWM");
  for (int i = 0; i < n; i++) {
    if (r.s[i]->errors)
      printf("   (%s: %ld error answers; first: %.160s)\n", rname[i], r.s[i]->errors,
             r.s[i]->first_error);
    if (f[i].t_done <= 0)
      printf("   (%s: %ld of %ld answers before the deadline)\n", rname[i],
             r.s[i]->answers - r.base[i], kInFlight);
    finish(r.s[i], 10);
    free(r.s[i]);
    stop_service(&svc[i]);
  }
  printf("%-44s", "");
  for (int i = 0; i < n; i++) printf(" %13.13s", rname[i]);
  printf("\n%-44s", "peak RSS (VmHWM), MB");
  for (int i = 0; i < n; i++) printf(" %13.1f", (double)hwm[i] / 1024.0);
  printf("   target <= 20 MB   %s\n", verdict_of(hwm[0] > 0 && hwm[0] <= 20 * 1024));
  note("peak RSS, 1,000 in flight (10 s service)", "<= 20 MB",
       verdict_of(hwm[0] > 0 && hwm[0] <= 20 * 1024), "%.1f MB", (double)hwm[0] / 1024.0);
  printf("%-44s", "RssAnon after the handshake, MB");
  for (int i = 0; i < n; i++) printf(" %13.1f", idle[i].anon / 1024.0);
  printf("\n%-44s", "RssAnon at the plateau (max), MB");
  for (int i = 0; i < n; i++) printf(" %13.1f", r.plateau_anon[i] / 1024.0);
  printf("\n");
  double per[kRssMax];
  int have = 1;
  for (int i = 0; i < n; i++) {
    if (i < 2 && (!r.all_in[i] || r.plateau_anon[i] <= 0)) have = 0;
    per[i] = (double)(r.plateau_anon[i] - idle[i].anon) / (double)kInFlight;  // kB per call
  }
  if (have) {
    double diff = per[0] - per[1];
    printf("%-44s", "RssAnon growth per call in flight, KB");
    for (int i = 0; i < n; i++) printf(" %13.2f", per[i]);
    printf("\n%-44s %13.2f %*s   target <= 4 KB    %s\n", "  the program's beyond floor_multi's, KB",
           diff, 14 * (n - 1) - 1, "", verdict_of(diff <= 4.0));
    note("own memory per call in flight beyond floor_multi", "<= 4 KB", verdict_of(diff <= 4.0),
         "%.2f KB", diff);
  } else {
    printf("%-44s %13s   target <= 4 KB    misses (no plateau: not every call reached the "
           "service before the first answer)\n",
           "RssAnon per call beyond floor_multi's, KB", "-");
    note("own memory per call in flight beyond floor_multi", "<= 4 KB", "misses", "no plateau");
  }
  printf("(all at once, each against its own service; the plateau is from the moment the service\n"
         " has all 1,000 requests to the first answer; growth is the plateau less the figure after\n"
         " the handshake, divided by 1,000; the verdict holds the program against floor_multi, which\n"
         " is linked like it%s.\n Every request reached the service after",
         n > 2 ? "; \"(shared lib)\" is floor_multi linked with the system's\n shared libcurl" : "");
  for (int i = 0; i < n; i++) printf("%s %.2f s", i ? " /" : "", r.t_all_in[i]);
  printf(";\n most threads");
  for (int i = 0; i < n; i++) printf("%s %ld", i ? " /" : "", r.max_threads[i]);
  printf("; peak RssAnon");
  for (int i = 0; i < n; i++) printf("%s %.1f", i ? " /" : "", r.max_anon[i] / 1024.0);
  printf(" MB%s)\n", all ? "" : "; not every answer came");
}

// ---------------------------------------------------------------------------------------------
// CPU per call as the calls in flight grow: N calls written at once to a service that answers
// each after a delay long enough for all N to be waiting there together.

typedef struct {
  Service *sv;
  long peak;  // the most requests waiting at the service at once
} PeakWatch;

static void peak_tick(void *arg) {
  PeakWatch *p = arg;
  p->peak += notifications(p->sv);
}

typedef struct {
  double cpu;  // per call, seconds; NAN when not every call was answered
  double wall;
  long peak, answers, errors;
  double settled;  // seconds waited for the ports of earlier levels to be free again
  char error[200];
} Growth;

// Client ports still in TIME_WAIT (IPv4; every socket here is on 127.0.0.1), and how many
// ports connect() picks from. A level's thousands of connections close by the time the next
// level starts, and the kernel's search for a free port grows with the ports still held: a
// level started right after a large one pays for it in system CPU, however lean the program.
static long time_wait_sockets(void) {
  FILE *f = fopen("/proc/net/tcp", "r");
  if (f == NULL) return -1;
  char line[512];
  long n = 0;
  if (fgets(line, sizeof line, f) == NULL) n = -1;  // the heading
  while (n >= 0 && fgets(line, sizeof line, f) != NULL) {
    char state[8];
    if (sscanf(line, "%*s %*s %*s %7s", state) == 1 && strcmp(state, "06") == 0) n++;
  }
  fclose(f);
  return n;
}

static long local_port_count(void) {
  FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  long lo = 0, hi = 0;
  if (f != NULL) {
    if (fscanf(f, "%ld %ld", &lo, &hi) != 2) lo = hi = 0;
    fclose(f);
  }
  return hi > lo ? hi - lo + 1 : 0;
}

// Waits (at most 75 s: TIME_WAIT lasts 60) until n new connections leave at least as many
// client ports free as they take. Returns the seconds waited.
static double settle_ports(long n) {
  const double t0 = now();
  const long ports = local_port_count();
  const long allowed = ports > 2 * n ? ports - 2 * n : 0;
  for (;;) {
    long tw = time_wait_sockets();
    if (tw < 0 || tw <= allowed || now() - t0 > 75) break;
    struct timespec ts = {0, 250 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return now() - t0;
}

static Growth growth_one(const char *bin, long n) {
  Growth g = {.cpu = NAN};
  g.settled = settle_ports(n);
  const double delay = 0.5;  // after the gate opens
  Service svc = start_slow_gated(delay, (int)(kGateWait + 200), kNotifyPeak, n);
  char base[64];
  base_of(base, sizeof base, svc.port);
  Server *s = new_server();
  // The first calls wait for the last to be sent: no call may end by the program's timeout.
  spawn_full(s, bin, base, 0, "3600");
  handshake(s, now() + 20);
  pump_until(s, now() + 0.05);
  long base_answers = s->answers;
  PeakWatch pw = {.sv = &svc};
  Feed f;
  feed_init(&f, s, 100, n);
  double c0 = cpu_seconds(s->pid), p0 = cpu_precise(s->pid);
  int all = feed_run(&f, 1, now() + kGateWait + 60, peak_tick, &pw);
  double c1 = cpu_seconds(s->pid), p1 = cpu_precise(s->pid);
  // To the nanosecond when no thread ended on the way (the clock-tick figure, which counts
  // those too, is not more than its grain above it), else in clock ticks.
  double tick = 1.0 / (double)sysconf(_SC_CLK_TCK);
  if (p0 >= 0 && p1 >= 0 && (c1 - c0) - (p1 - p0) <= 0.02 * (c1 - c0) + 2 * tick) {
    c0 = p0;
    c1 = p1;
  }
  g.wall = (f.t_done > 0 ? f.t_done : now()) - f.t0;
  g.peak = pw.peak;
  g.answers = s->answers - base_answers;
  g.errors = s->errors;
  if (s->errors) snprintf(g.error, sizeof g.error, "%.160s", s->first_error);
  if (all) g.cpu = (c1 - c0) / (double)n;
  finish(s, 20);
  free(s);
  stop_service(&svc);
  return g;
}

static void run_growth(const Plan *plan, const char *const *bins, const char *const *names) {
  section("CPU per call as calls in flight grow (a service that holds its answers until all have come)");
  // floor_multi, for context, only at the ends (and only at 1,000 when quick): at 16,000 it
  // takes long.
  static const long full[] = {1000, 4000, 8000, 16000}, quick[] = {1000, 16000};
  const long *levels = plan->quick ? quick : full;
  int nl = plan->quick ? 2 : 4;
  Growth g[2][4];
  for (int i = 0; i < nl; i++) {
    int ends = i == 0 || (i == nl - 1 && !plan->quick);
    for (int k = 0; k < 2; k++) {
      int w = (i + k) % 2;
      if (w == 1 && !ends) {
        g[w][i] = (Growth){.cpu = NAN, .wall = NAN, .peak = -1, .answers = levels[i], .settled = 0};
        continue;
      }
      g[w][i] = growth_one(bins[w == 0 ? L : M], levels[i]);
    }
  }
  printf("%-10s  %-38s  %-38s\n", "", names[L], names[M]);
  printf("%-10s  %10s %8s %8s %8s  %10s %8s %8s %8s\n", "in flight", "CPU/call", "x 1,000",
         "most in", "wall s", "CPU/call", "x 1,000", "most in", "wall s");
  for (int i = 0; i < nl; i++) {
    printf("%-10ld", levels[i]);
    for (int w = 0; w < 2; w++) {
      Growth *x = &g[w][i];
      printf("  ");
      if (x->peak < 0) {
        printf("%10s %8s %8s %8s", "", "", "", "");
        continue;
      }
      if (isnan(x->cpu)) printf("%10s %8s", "-", "-");
      else if (isnan(g[w][0].cpu)) printf("%8.1fus %8s", x->cpu * 1e6, "-");
      else printf("%8.1fus %7.2fx", x->cpu * 1e6, x->cpu / g[w][0].cpu);
      printf(" %8ld %8.1f", x->peak, x->wall);
    }
    printf("\n");
  }
  double r = (!isnan(g[0][0].cpu) && !isnan(g[0][nl - 1].cpu) && g[0][0].cpu > 0)
                 ? g[0][nl - 1].cpu / g[0][0].cpu
                 : NAN;
  int ok = !isnan(r) && r <= 1.5 && g[0][nl - 1].errors == 0;
  if (isnan(r))
    printf("%s at 16,000 beside 1,000: no figure (not every call was answered)   target <= 1.5x   "
           "misses\n",
           names[L]);
  else
    printf("%s CPU per call at 16,000 in flight / at 1,000: %.2fx   target <= 1.5x   %s\n",
           names[L], r, verdict_of(ok));
  note("CPU per call at 16,000 in flight / at 1,000", "<= 1.5x", verdict_of(ok), "%.2fx", r);
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < nl; i++)
      if (g[w][i].peak >= 0 && (g[w][i].answers < levels[i] || g[w][i].errors))
        printf("   (%s at %ld: %ld answers, %ld errors%s%s)\n", names[w == 0 ? L : M], levels[i],
               g[w][i].answers, g[w][i].errors, g[w][i].errors ? "; first: " : "", g[w][i].error);
  double waited = 0;
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < nl; i++) waited += g[w][i].settled;
  printf("(each level began once at most the client port range less twice its calls was held by\n"
         " connections in TIME_WAIT from the levels before: %.0f s waited in all; without that the\n"
         " kernel's search for a free port, not the program, sets the figure at 16,000)\n",
         waited);
  printf("(CPU from the first call written to the last answer read, over the calls; the service\n"
         " holds every answer until all N requests have come (at most %.0f s), then answers each\n"
         " 0.5 s after it came; \"most in\" is the most requests it held at once; every call needs a\n"
         " connection of its own; LORWICK_TIMEOUT=3600, so that no call ends by its timeout; the\n"
         " programs take turns, one at a time, each in a new process)\n",
         kGateWait);
}

// ---------------------------------------------------------------------------------------------
// Memory after a burst: N calls to a service that never answers, each ended by the program's own
// timeout (LORWICK_TIMEOUT=2); peak RSS, and RSS one second after the last answer.

typedef struct {
  Server *s;
  Service *sv;
  long max_rss, peak;  // peak: the most requests waiting at the service at once
} RssMax;

static void rss_max_tick(void *arg) {
  RssMax *r = arg;
  long v = proc_status(r->s->pid, "VmRSS");
  if (v > r->max_rss) r->max_rss = v;
  r->peak += notifications(r->sv);
}

static void run_burst_memory(const char *bin, const char *name) {
  section("memory after a burst to a silent service, every call ended by its timeout (2 s)");
  static const long levels[] = {1000, 5000, 20000};
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  printf("%-10s %9s %9s %9s %9s %9s  %-18s %s\n", "calls", "idle MB", "peak MB", "+1 s MB",
         "back MB", "last s", "target", "");
  int all_ok = 1;
  char backs[96] = "", peaks[96] = "";
  for (int i = 0; i < 3; i++) {
    long n = levels[i];
    Service svc = start_slow(-1, 300, kNotifyPeak);
    char base[64];
    base_of(base, sizeof base, svc.port);
    Server *s = new_server();
    spawn_full(s, bin, base, 0, "2");
    handshake(s, now() + 20);
    pump_until(s, now() + 0.2);
    long idle = proc_status(s->pid, "VmRSS");
    long base_answers = s->answers;
    RssMax rm = {.s = s, .sv = &svc, .max_rss = idle};
    Feed f;
    feed_init(&f, s, 100, n);
    int all = feed_run(&f, 1, now() + 120, rss_max_tick, &rm);
    double t_last = s->last_at, took = t_last - f.t0;
    long after = -1;
    if (all) {
      pump_until(s, t_last + 1.0);
      after = proc_status(s->pid, "VmRSS");
    }
    long hwm = proc_status(s->pid, "VmHWM");
    long answers = s->answers - base_answers, timeouts = s->timeouts, errors = s->errors;
    char other[200];
    snprintf(other, sizeof other, "%.160s", s->first_other);
    finish(s, 20);
    free(s);
    stop_service(&svc);
    int ok = all && after >= 0 && after - idle <= 5 * 1024;
    all_ok &= ok;
    if (after >= 0)
      printf("%-10ld %9.1f %9.1f %9.1f %9.1f %9.1f  %-18s %s\n", n, idle / 1024.0, hwm / 1024.0,
             after / 1024.0, (after - idle) / 1024.0, took, "back <= 5 MB", verdict_of(ok));
    else
      printf("%-10ld %9.1f %9.1f %9s %9s %9s  %-18s misses (%ld of %ld answered)\n", n,
             idle / 1024.0, hwm / 1024.0, "-", "-", "-", "back <= 5 MB", answers, n);
    printf("   (%ld answers: %ld ended by the timeout, %ld other errors, %ld results; at most %ld\n"
           "    requests waiting at the service at once%s%s)\n",
           answers, timeouts, errors - timeouts, answers - errors, rm.peak,
           other[0] ? "; first other error: " : "", other);
    size_t bl = strlen(backs), pl = strlen(peaks);
    if (after >= 0)
      snprintf(backs + bl, sizeof backs - bl, "%s+%.1f", bl ? "/" : "", (after - idle) / 1024.0);
    else
      snprintf(backs + bl, sizeof backs - bl, "%s-", bl ? "/" : "");
    snprintf(peaks + pl, sizeof peaks - pl, "%s%.0f", pl ? "/" : "", hwm / 1024.0);
  }
  note("RSS over idle 1 s after 1k/5k/20k calls", "<= 5 MB", verdict_of(all_ok),
       "%s MB (peaks %s)", backs, peaks);
  printf("(idle is VmRSS after the handshake; peak is VmHWM; \"+1 s\" is VmRSS one second after the\n"
         " last answer was read, \"back\" that less idle; \"last s\" is from the first call written\n"
         " to the last answer. The calls end by LORWICK_TIMEOUT=2, not by cancellation. %s may\n"
         " open at most %ld files and the service holds that less 64 connections (the kernel's\n"
         " backlog of 4,096 keeps more, connected and unread): 20,000 calls at once do not fit, so\n"
         " a call that finds no descriptor fails (an \"other error\"), unless the calls before it\n"
         " have ended by then, as they do when the program sends fewer than 10,000 a second)\n",
         name, (long)rl.rlim_cur);
}

// ---------------------------------------------------------------------------------------------
// The program's own behaviour, which the floors do not have.

static void run_eof(const char *bin) {
  Service mute = start_slow(-1, 120, kInFlight);
  char base[64];
  base_of(base, sizeof base, mute.port);
  Server *s = new_server();
  spawn(s, bin, base);
  handshake(s, now() + 20);
  size_t len;
  char *data = make_calls(100, kInFlight, &len);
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
  const char *label = "exit after stdin EOF, 1,000 in flight to a silent service";
  if (took < 0) {
    printf("%-58s %8s      target <= 50 ms   misses\n", label, "> 10 s");
    note("exit after stdin EOF, 1,000 in flight", "<= 50 ms", "misses", "> 10 s");
  } else {
    printf("%-58s %8.1f ms   target <= 50 ms   %s\n", label, took * 1e3,
           verdict_of(took <= 0.050));
    note("exit after stdin EOF, 1,000 in flight", "<= 50 ms", verdict_of(took <= 0.050), "%.1f ms",
         took * 1e3);
  }
  printf("   (all 1,000 requests reached the service %.2f s after being written; %ld threads "
         "at EOF)\n",
         t_all, threads);
}

// Idle CPU: after a handshake and one call, nothing for a few seconds.
static void run_idle(const Plan *plan, const char *bin, const char *canned_bin) {
  Service canned2 = start_canned(canned_bin, plan->idle_secs + 60, -1);
  char base[64];
  base_of(base, sizeof base, canned2.port);
  Server *s = new_server();
  spawn(s, bin, base);
  handshake(s, now() + 20);
  call_once(s, 1, now() + 20);
  usleep(200 * 1000);  // let the first call's aftermath settle
  double c0 = cpu_seconds(s->pid), t0 = now();
  long w0 = wakeups(s->pid);
  while (now() - t0 < plan->idle_secs) {
    if (pump(s, 100) < 0) break;
  }
  double c1 = cpu_seconds(s->pid), wall = now() - t0;
  long w1 = wakeups(s->pid);
  long threads = proc_status(s->pid, "Threads");
  finish(s, 10);
  free(s);
  stop_service(&canned2);
  char label[80];
  snprintf(label, sizeof label, "idle CPU over %d s (after one call)", plan->idle_secs);
  int ok = c1 - c0 < 0.5 / (double)sysconf(_SC_CLK_TCK);
  printf("%-58s %8.2f %%    target 0 %%        %s\n", label, (c1 - c0) / wall * 100.0,
         verdict_of(ok));
  note("idle CPU (after one call)", "0 %", verdict_of(ok), "%.2f %%", (c1 - c0) / wall * 100.0);
  printf("   (%ld wake-ups, i.e. context switches of its %ld threads, in that time)\n",
         w1 >= w0 && w0 >= 0 ? w1 - w0 : -1, threads);
}

// Cancellation: one get_note to a service that never answers; once the request has reached the
// service, cancel it and time from writing the cancellation to reading the call's answer, which
// the program still writes for a cancelled call. One call at a time, on one process.
static void run_cancel(const Plan *plan, const char *bin) {
  Service mute = start_slow(-1, 120, kNotifyEach);
  char base[64];
  base_of(base, sizeof base, mute.port);
  Server *s = new_server();
  spawn(s, bin, base);
  handshake(s, now() + 20);
  int n = plan->cancels < kMaxPairs ? plan->cancels : kMaxPairs, done = 0;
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
    printf("%-58s %8.3f ms   target < 1 ms     %s\n", label, med * 1e3, verdict_of(med < 1e-3));
    note("cancellation to answer, median", "< 1 ms", verdict_of(med < 1e-3), "%.3f ms", med * 1e3);
    snprintf(label, sizeof label, "cancellation to answer, worst of %d", done);
    printf("%-58s %8.3f ms   target < 1 ms     %s\n", label, worst * 1e3, verdict_of(worst < 1e-3));
    note("cancellation to answer, worst", "< 1 ms", verdict_of(worst < 1e-3), "%.3f ms",
         worst * 1e3);
    printf("   (from writing notifications/cancelled to reading the call's answer line, each call\n"
           "    cancelled once the service had its request; first answer: %s)\n",
           answer);
  } else {
    printf("%-58s %8s      target < 1 ms     misses\n", "cancellation to answer", "none");
    note("cancellation to answer, median", "< 1 ms", "misses", "none");
  }
  if (trouble[0]) printf("   (stopped after %d of %d: %s)\n", done, n, trouble);
}

// Progress when the system refuses new threads: an address-space cap that leaves room for the
// program at idle but not for many more thread stacks (8 MiB each by default). Then 600 calls
// to a service that answers after 10 s, and a ping behind them. A program that needs a thread
// per call can only wait for calls to finish before it takes the next ones, the ping included.
static void run_threads(const Plan *plan, const char *bin) {
  const long kCalls = 600, kPingId = 900000;
  const double kDelay = 10, kLimit = plan->refused_limit;
  Service slow = start_slow(kDelay, (int)kLimit + 60, 0);
  char base[64];
  base_of(base, sizeof base, slow.port);
  char line[256];
  Server *s = new_server();

  // The program's address space at idle, uncapped: after the handshake and one ping.
  spawn(s, bin, base);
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
    note("threads refused: ping behind 600 calls", "at once", "misses", "-");
  } else {
    rlim_t cap = ((rlim_t)idle_peak + 64 * 1024) * 1024;
    spawn_capped(s, bin, base, cap);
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
      note("threads refused: ping behind 600 calls", "at once", "misses", "-");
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
      if (t_ping >= 0) {
        printf("%-58s %8.2f s    target at once    %s\n", label_ping, t_ping,
               verdict_of(t_ping <= 0.1));
        note("threads refused: ping behind 600 calls", "at once (<= 0.1 s)",
             verdict_of(t_ping <= 0.1), "%.2f s", t_ping);
      } else {
        printf("%-58s %8s      target at once    misses (did not finish within %.0f s)\n",
               label_ping, "-", kLimit);
        note("threads refused: ping behind 600 calls", "at once (<= 0.1 s)", "misses", "-");
      }
      if (t_all >= 0) {
        printf("%-58s %8.1f s    target about 10 s %s\n", label_all, t_all,
               verdict_of(t_all <= kDelay + 1));
        note("threads refused: 600 calls to a 10 s service", "about 10 s",
             verdict_of(t_all <= kDelay + 1), "%.1f s", t_all);
      } else {
        printf("%-58s %8s      target about 10 s misses (did not finish within %.0f s: %ld of "
               "%ld answered)\n",
               label_all, "-", kLimit, calls, kCalls);
        note("threads refused: 600 calls to a 10 s service", "about 10 s", "misses",
             "%ld of %ld", calls, kCalls);
      }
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

// ---------------------------------------------------------------------------------------------

int main(int argc, char **argv) {
  Plan plan = {.starts = 15, .bursts = 48, .idle_secs = 5, .rss_delay = 10, .cancels = 20,
               .seq_secs = 5.0, .slice_secs = 0.25, .refused_limit = 150};
  int argi = 1, floor_only = 0, bad = 0;
  const char *start_floor = NULL, *dynamic = NULL, *summary_path = NULL, *only = NULL;
  const char *multi_dynamic = NULL;
  for (; argi < argc && strncmp(argv[argi], "--", 2) == 0; argi++) {
    const char *a = argv[argi];
    const char *v = argi + 1 < argc ? argv[argi + 1] : NULL;
    if (strcmp(a, "--quick") == 0) {
      plan = (Plan){.starts = 5, .bursts = 8, .idle_secs = 2, .rss_delay = 10, .cancels = 7,
                    .seq_secs = 1.5, .slice_secs = 0.25, .refused_limit = 60, .quick = 1};
    } else if (strcmp(a, "--floor") == 0) {
      floor_only = 1;
    } else if (v != NULL && strcmp(a, "--start-floor") == 0) {
      start_floor = v, argi++;
    } else if (v != NULL && strcmp(a, "--dynamic") == 0) {
      dynamic = v, argi++;
    } else if (v != NULL && strcmp(a, "--multi-dynamic") == 0) {
      multi_dynamic = v, argi++;
    } else if (v != NULL && strcmp(a, "--summary") == 0) {
      summary_path = v, argi++;
    } else if (v != NULL && strcmp(a, "--only") == 0) {
      only = v, argi++;
    } else {
      bad = 1;
      break;
    }
  }
  if (bad || argc - argi != 4) {
    fprintf(stderr,
            "usage: %s [--quick] [--floor] [--start-floor BIN] [--dynamic BIN] [--multi-dynamic BIN]\n"
            "          [--summary FILE] [--only start,side,rss,growth,burst,eof,idle,cancel,threads]\n"
            "          LORWICK_MCP FLOOR_HTTP FLOOR_MULTI CANNED_API\n"
            "  --floor: the first program is another floor, not lorwick-mcp: measure start-up,\n"
            "           the side-by-side figures and memory with 1,000 in flight only\n",
            argv[0]);
    return 2;
  }
  const char *bins[3] = {argv[argi], argv[argi + 1], argv[argi + 2]};
  const char *names[3] = {"lorwick-mcp", "floor_http", "floor_multi"};
  if (floor_only) names[0] = base_name(bins[0]);
  const char *canned_bin = argv[argi + 3];
  if (floor_only && only == NULL) only = "start,side,rss";

  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGHUP, &sa, NULL);
  sigaction(SIGALRM, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);
  alarm(780);  // the whole run's budget (ratio.sh gives the driver 840 s)
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (summary_path != NULL && !(summary = fopen(summary_path, "ae")))
    die("%s: %s", summary_path, strerror(errno));

  // 16,000 connections at once need more descriptors than the usual soft limit; children
  // inherit the raised limit.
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

  char la[128];
  loadavg(la, sizeof la);
  printf("load average at start: %s\n", la);
  printf("programs: %s (%s), floor_http, floor_multi (%s)%s%s%s; open files allowed: %ld\n",
         names[L], bins[L], bins[M], start_floor ? ", floor" : "", dynamic ? ", the dynamic build" : "",
         multi_dynamic ? ", another floor_multi" : "", (long)rl.rlim_cur);
  printf("plan: %d starts each; sequential calls in %.2f s slices for %.1f s each; %d bursts of "
         "%ld calls each, the servers taking turns\n",
         plan.starts, plan.slice_secs, plan.seq_secs, plan.bursts, kInFlight);

  if (wanted(only, "start") || wanted(only, "side")) {
    // canned_api on the core the side-by-side servers leave free (start-up does not mind).
    Service canned = start_canned(canned_bin, 600, two_cores() ? 1 : -1);
    char canned_base[64];
    base_of(canned_base, sizeof canned_base, canned.port);
    if (wanted(only, "start")) run_starts(&plan, bins, names, start_floor, dynamic, canned_base);
    if (wanted(only, "side")) run_side(&plan, bins, names, canned_base);
    stop_service(&canned);
  }
  if (wanted(only, "rss")) run_rss(&plan, bins, names, multi_dynamic, "(shared lib)");
  if (wanted(only, "growth")) run_growth(&plan, bins, names);
  if (wanted(only, "burst")) run_burst_memory(bins[L], names[L]);
  if (wanted(only, "eof") || wanted(only, "idle") || wanted(only, "cancel") ||
      wanted(only, "threads")) {
    section("lorwick-mcp alone: exit, idle, cancellation, threads refused");
    if (wanted(only, "eof")) run_eof(bins[L]);
    if (wanted(only, "idle")) run_idle(&plan, bins[L], canned_bin);
    if (wanted(only, "cancel")) run_cancel(&plan, bins[L]);
    if (wanted(only, "threads")) run_threads(&plan, bins[L]);
  }
  char end[128];
  loadavg(end, sizeof end);
  printf("\nload average at the driver's end: %s\n", end);
  kill_kids();
  if (summary) fclose(summary);
  return 0;
}
