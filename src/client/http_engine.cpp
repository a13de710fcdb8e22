#include "client/http_engine.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "client/url.h"
#include "support/platform.h"
#include "support/text.h"

namespace lorwick::client {

using support::Context;
using support::Error;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// How often a hop that is still opening its connection is looked at for the
// TLS handshake limit (libcurl reports no event when TCP is up).
constexpr std::chrono::milliseconds kHandshakeCheck{50};
constexpr std::size_t kIdleEasyHandles = 32;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// libcurl's own messages start with a capital ("Failed to connect ..."); the
// program's error phrases are lower case. Acronyms such as "SSL" stay.
std::string lowerFirst(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = lowerChar(s[0]);
  }
  return s;
}

// "GET" -> "Get", the way the failure texts name the operation.
std::string opName(std::string_view method) {
  std::string out = lowerAscii(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// The pieces of a URL that the engine needs, read with libcurl's URL parser.
struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // explicit or the scheme's default
};

std::optional<UrlParts> splitUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    UrlParts p;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      p.scheme = lowerAscii(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      std::string_view h = part;
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      p.host = lowerAscii(h);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      p.port = part;
      curl_free(part);
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

// ---- proxies -------------------------------------------------------------

// Address families of IpAddr.
constexpr int kIpv4 = 4;
constexpr int kIpv6 = 6;

struct IpAddr {
  int family = 0;  // kIpv4 or kIpv6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddr> parseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  if (support::platform::parseIpv4(s, ip.bytes)) {
    ip.family = kIpv4;
    return ip;
  }
  if (support::platform::parseIpv6(s, ip.bytes)) {
    ip.family = kIpv6;
    // An IPv4-mapped address is the IPv4 address.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      IpAddr v4;
      v4.family = kIpv4;
      std::memcpy(v4.bytes.data(), ip.bytes.data() + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddr& ip) {
  if (ip.family == kIpv4) return ip.bytes[0] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

bool sameIp(const IpAddr& a, const IpAddr& b) {
  std::size_t n = a.family == kIpv4 ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

bool inCidr(const IpAddr& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = 0;
  if (bitsText.empty() || bitsText.size() > 3) return false;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  int maxBits = ip.family == kIpv4 ? 32 : 128;
  if (bits > maxBits) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; port is "" when there is none.
std::pair<std::string, std::string> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close != std::string_view::npos) {
      std::string host(s.substr(1, close - 1));
      std::string_view rest = s.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
      return {host, ""};
    }
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

bool bypassesProxy(std::string_view noProxy, const UrlParts& url) {
  auto hostIp = parseIp(url.host);
  std::size_t pos = 0;
  while (pos <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lowerAscii(trimAscii(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIp && inCidr(*hostIp, entry)) return true;
      continue;
    }
    auto [phost, pport] = splitHostPort(entry);
    if (!pport.empty() && pport != url.port) continue;
    if (auto ip = parseIp(phost)) {
      if (hostIp && sameIp(*ip, *hostIp)) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool matchSelf = phost.front() != '.';
    if (matchSelf) phost.insert(0, ".");
    if (url.host.ends_with(phost) || (matchSelf && url.host == std::string_view(phost).substr(1))) {
      return true;
    }
  }
  return false;
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = support::platform::envValue(name); v && !v->empty()) return *v;
  }
  return "";
}

// Credentials never follow a redirect to another site.
bool isCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Authorization", "Www-Authenticate",    "Cookie",
      "Cookie2",       "Proxy-Authorization", "Proxy-Authenticate"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return equalFold(n, name); });
}

bool isBodyHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Content-Type", "Content-Encoding",
                                                "Content-Language", "Content-Location"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return equalFold(n, name); });
}

// `sub` is `parent` or a name under it. IP addresses only match themselves.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// The request target exactly as the URL text has it (path and query, no
// fragment): libcurl's parser would drop an empty query ("?") and squash
// "." and ".." segments, and the service must see the path as built.
std::optional<std::string> requestTarget(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  auto pathStart = rest.find_first_of("/?#");
  if (pathStart == std::string_view::npos) return std::string("/");
  std::string_view target = rest.substr(pathStart);
  target = target.substr(0, target.find('#'));
  std::string out(target);
  if (out.empty() || out.front() == '?') out.insert(0, "/");
  return out;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTPS_PROXY", "https_proxy"), envAny("HTTP_PROXY", "http_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnv& env, std::string_view url) {
  auto parts = splitUrl(url);
  if (!parts) return "";
  const std::string* proxy = nullptr;
  if (parts->scheme == "https") {
    proxy = &env.httpsProxy;
  } else if (parts->scheme == "http") {
    proxy = &env.httpProxy;
  }
  if (proxy == nullptr || proxy->empty()) return "";
  if (parts->host == "localhost") return "";
  if (auto ip = parseIp(parts->host); ip && isLoopback(*ip)) return "";
  if (bypassesProxy(env.noProxy, *parts)) return "";
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  double ns = static_cast<double>(d.count());
  if (d >= seconds(1) || d <= -seconds(1)) return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  if (d >= milliseconds(1)) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  if (d >= microseconds(1)) return trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  return fmt::format("{}ns", d.count());
}

// ---- the engine ----------------------------------------------------------

namespace {

struct Exchange {
  // Set by perform() before the exchange is handed over; read-only after.
  Context::Ptr callerCtx;
  Context::Ptr ctx;  // callerCtx bounded by the whole-exchange timeout
  std::chrono::nanoseconds timeout{0};
  std::size_t maxBody = 0;
  std::string op;  // "Get", from the first request's method
  std::string firstHost;
  std::promise<HttpOutcome> result;

  // Engine thread only from here on.
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  bool credentialsDropped = false;
  int redirects = 0;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool inMulti = false;
  bool finished = false;

  // The current hop.
  bool https = false;
  Clock::time_point hopStart;
  bool connectionReady = false;
  long status = 0;
  bool headersDone = false;
  std::optional<std::string> contentType;
  std::optional<std::string> location;
  std::optional<std::string> contentEncoding;
  std::string respBody;
  bool truncated = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The socket of a connection this hop opened (CURL_SOCKET_BAD when it
  // reuses one), and when its TCP connection was first seen up.
  curl_socket_t hopSocket = CURL_SOCKET_BAD;
  std::optional<Clock::time_point> tcpUp;

  // gzip decoding of the current reply (the engine asked for gzip itself).
  bool askedGzip = false;
  bool gzipStarted = false;
  bool gzipEnded = false;  // the current gzip member is complete
  z_stream zs{};
  std::string decodeError;

  ~Exchange() { endGzip(); }

  void endGzip() {
    if (gzipStarted) inflateEnd(&zs);
    gzipStarted = false;
    gzipEnded = false;
  }

  bool decodingGzip() const {
    return askedGzip && contentEncoding && contentEncoding->size() == 4 &&
           (lowerAscii(*contentEncoding) == "gzip");
  }

  // Appends decoded bytes up to the cap; false once the cap is passed.
  bool keep(const char* data, std::size_t len) {
    std::size_t room = maxBody - std::min(maxBody, respBody.size());
    if (len <= room) {
      respBody.append(data, len);
      return true;
    }
    respBody.append(data, room);
    truncated = true;
    return false;
  }

  // The status line and headers of a final reply have arrived, and it is
  // not a redirect that will be followed: what fails from here on is reading.
  bool readingFinalBody() const {
    return headersDone && !(isRedirectStatus(status) && location && !location->empty());
  }
};

// Returning less than `len` stops the transfer: at the cap (which the engine
// then treats as the end of the body) or on a corrupt gzip stream.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (!ex->decodingGzip()) return ex->keep(data, len) ? len : 0;

  if (!ex->gzipStarted) {
    ex->zs = z_stream{};
    if (inflateInit2(&ex->zs, 16 + MAX_WBITS) != Z_OK) {
      ex->decodeError = "gzip: cannot start decompression";
      return 0;
    }
    ex->gzipStarted = true;
  }
  z_stream& zs = ex->zs;
  zs.next_in = reinterpret_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(len);
  char out[16384];
  while (zs.avail_in > 0) {
    if (ex->gzipEnded) {
      // Another gzip member follows the first one.
      inflateReset(&zs);
      ex->gzipEnded = false;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof out - zs.avail_out;
    if (!ex->keep(out, produced)) return 0;
    if (rc == Z_STREAM_END) {
      ex->gzipEnded = true;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
      ex->decodeError =
          std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid compressed data");
      return 0;
    }
  }
  // Output may still be pending inside zlib after the input is used up.
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof out - zs.avail_out;
    if (!ex->keep(out, produced)) return 0;
    if (rc == Z_STREAM_END) ex->gzipEnded = true;
    if (produced == 0 || rc != Z_OK) break;
  }
  return len;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto* ex = static_cast<Exchange*>(user);
    ex->hopSocket = fd;
    ex->tcpUp.reset();
  }
  return CURL_SOCKOPT_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (an interim 1xx one may have come before).
    ex->headersDone = false;
    ex->contentType.reset();
    ex->location.reset();
    ex->contentEncoding.reset();
    ex->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (ex->status >= 200) ex->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = trimAscii(line.substr(0, colon));
  std::string_view value = trimAscii(line.substr(colon + 1));
  if (!ex->contentType && equalFold(name, "Content-Type")) ex->contentType = std::string(value);
  if (!ex->location && equalFold(name, "Location")) ex->location = std::string(value);
  if (!ex->contentEncoding && equalFold(name, "Content-Encoding"))
    ex->contentEncoding = std::string(value);
  return len;
}

}  // namespace

struct HttpEngine::Impl {
  explicit Impl(const EngineOptions& o)
      : opts(o), proxy(o.proxy ? *o.proxy : ProxyEnv::fromEnvironment()) {
    globalInit();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, opts.maxConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    for (const auto& r : opts.resolve) resolveList = curl_slist_append(resolveList, r.c_str());
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_multi_cleanup(multi);
    curl_slist_free_all(resolveList);
  }

  void submit(std::shared_ptr<Exchange> ex) {
    {
      std::lock_guard lock(mu);
      pending.push_back(std::move(ex));
    }
    curl_multi_wakeup(multi);
  }

  void cancel(std::shared_ptr<Exchange> ex) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(std::move(ex));
    }
    curl_multi_wakeup(multi);
  }

  void run();
  void start(const std::shared_ptr<Exchange>& ex);
  bool startHop(Exchange& ex);
  void onDone(Exchange& ex, CURLcode rc);
  void follow(Exchange& ex);
  void abort(Exchange& ex);
  Clock::duration watchHandshakes();
  void detach(Exchange& ex);
  void succeed(Exchange& ex);
  void fail(Exchange& ex, HttpFailure::Stage stage, Error err);
  void failTransport(Exchange& ex, const std::string& detail) {
    fail(ex, HttpFailure::Stage::kTransport,
         Error(fmt::format("{} \"{}\": {}", ex.op, redactUrl(ex.url), detail)));
  }
  std::string curlDetail(Exchange& ex, CURLcode rc);
  Error contextError(Exchange& ex, HttpFailure::Stage stage);

  const EngineOptions& opts;
  ProxyEnv proxy;
  CURLM* multi = nullptr;
  curl_slist* resolveList = nullptr;
  std::thread thread;

  std::mutex mu;
  std::vector<std::shared_ptr<Exchange>> pending;
  std::vector<std::shared_ptr<Exchange>> cancels;
  bool stopping = false;

  // Engine thread only.
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> active;
  std::vector<CURL*> idle;
};

void HttpEngine::Impl::run() {
  for (;;) {
    std::vector<std::shared_ptr<Exchange>> newOnes;
    std::vector<std::shared_ptr<Exchange>> cancelled;
    bool stop;
    {
      std::lock_guard lock(mu);
      newOnes.swap(pending);
      cancelled.swap(cancels);
      stop = stopping;
    }
    for (auto& ex : newOnes) start(ex);
    for (auto& ex : cancelled) {
      if (!ex->finished) abort(*ex);
    }
    if (stop) {
      while (!active.empty()) {
        Exchange& ex = *active.begin()->second;
        fail(ex, HttpFailure::Stage::kTransport, Error("http engine stopped"));
      }
      return;
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Exchange* ex = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ex));
      CURLcode rc = msg->data.result;
      if (ex != nullptr && active.count(ex) != 0) onDone(*ex, rc);
    }

    Clock::duration wait = watchHandshakes();
    int waitMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    curl_multi_poll(multi, nullptr, 0, std::max(waitMs, 0), nullptr);
  }
}

void HttpEngine::Impl::start(const std::shared_ptr<Exchange>& ex) {
  active.emplace(ex.get(), ex);
  if (!idle.empty()) {
    ex->easy = idle.back();
    idle.pop_back();
  } else {
    ex->easy = curl_easy_init();
  }
  if (ex->easy == nullptr) {
    fail(*ex, HttpFailure::Stage::kTransport, Error("http engine: cannot create a transfer"));
    return;
  }
  startHop(*ex);
}

bool HttpEngine::Impl::startHop(Exchange& ex) {
  CURL* h = ex.easy;
  curl_easy_reset(h);
  curl_slist_free_all(ex.headerList);
  ex.headerList = nullptr;

  ex.status = 0;
  ex.headersDone = false;
  ex.contentType.reset();
  ex.location.reset();
  ex.contentEncoding.reset();
  ex.respBody.clear();
  ex.truncated = false;
  ex.errbuf[0] = '\0';
  ex.connectionReady = false;
  ex.hopStart = Clock::now();
  ex.hopSocket = CURL_SOCKET_BAD;
  ex.tcpUp.reset();
  ex.endGzip();
  ex.decodeError.clear();

  auto parts = splitUrl(ex.url);
  ex.https = parts && parts->scheme == "https";
  if (parts && parts->scheme != "http" && parts->scheme != "https") {
    failTransport(ex, fmt::format("unsupported protocol scheme {}", support::quote(parts->scheme)));
    return false;
  }

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.maxIdleAge.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  if (resolveList != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // libcurl would read the proxy variables itself, by rules of its own; an
  // explicit value ("" = direct) and an empty no-proxy list switch that off.
  std::string proxyUrl = proxyFor(proxy, ex.url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");

  // The exact request target; a plain-HTTP proxy gets the absolute form.
  if (auto target = requestTarget(ex.url)) {
    std::string t = *target;
    if (!proxyUrl.empty() && !ex.https && parts) {
      bool defaultPort = parts->port == "80";
      std::string host =
          parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
      t = "http://" + host + (defaultPort ? "" : ":" + parts->port) + t;
    }
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, t.c_str());
  }

  bool callerEncoding = false;
  bool hasContentType = false;
  for (const auto& [name, value] : ex.headers) {
    if (equalFold(name, "Accept-Encoding")) callerEncoding = true;
    if (equalFold(name, "Content-Type")) hasContentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ex.headerList = curl_slist_append(ex.headerList, line.c_str());
  }
  // libcurl sends "Accept-Encoding: gzip"; the engine decodes the reply
  // itself (see onBody), since libcurl accepts a gzip stream cut short.
  ex.askedGzip = !callerEncoding;
  if (ex.askedGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // No "Expect: 100-continue" round trip for larger bodies.
  ex.headerList = curl_slist_append(ex.headerList, "Expect:");

  const std::string& m = ex.method;
  bool sendsBody = ex.body.has_value() || m == "POST" || m == "PUT" || m == "PATCH";
  if (sendsBody) {
    // A POST, PUT or PATCH without a body still says "Content-Length: 0".
    static const char kEmpty[] = "";
    const char* data = ex.body ? ex.body->data() : kEmpty;
    curl_off_t len = ex.body ? static_cast<curl_off_t>(ex.body->size()) : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, len);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    // libcurl would otherwise label the body as a form.
    if (!hasContentType) ex.headerList = curl_slist_append(ex.headerList, "Content-Type:");
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.headerList);

  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    fail(ex, HttpFailure::Stage::kTransport, Error("http engine: cannot start a transfer"));
    return false;
  }
  ex.inMulti = true;
  return true;
}

std::string HttpEngine::Impl::curlDetail(Exchange& ex, CURLcode rc) {
  // No overall libcurl timeout is set (the context enforces that), so a
  // libcurl timeout is always the connect timeout.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fmt::format("connect timeout after {}", durationText(opts.connectTimeout));
  // libcurl refuses a reply header line longer than its buffer with the code
  // for out of memory (and no message of its own).
  if (rc == CURLE_OUT_OF_MEMORY && !ex.headersDone)
    return fmt::format("server response headers too large: a header line exceeds {} bytes",
                       CURL_MAX_HTTP_HEADER);
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) return support::platform::socketErrorText(osErr);
  }
  std::string detail =
      ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : std::string(curl_easy_strerror(rc));
  return lowerFirst(std::move(detail));
}

Error HttpEngine::Impl::contextError(Exchange& ex, HttpFailure::Stage stage) {
  if (auto err = ex.callerCtx->err()) return *err;
  // The caller's context still runs: the whole-exchange timeout ended it.
  return Error(
      fmt::format("client timeout of {} exceeded while {}", durationText(ex.timeout),
                  stage == HttpFailure::Stage::kRead ? "reading body" : "awaiting headers"),
      Error(Context::kDeadlineExceeded));
}

void HttpEngine::Impl::abort(Exchange& ex) {
  auto stage = ex.readingFinalBody() ? HttpFailure::Stage::kRead : HttpFailure::Stage::kTransport;
  Error cause = contextError(ex, stage);
  if (stage == HttpFailure::Stage::kRead) {
    fail(ex, stage, cause);
  } else {
    fail(ex, stage,
         Error(fmt::format("{} \"{}\": {}", ex.op, redactUrl(ex.url), cause.message()), cause));
  }
}

void HttpEngine::Impl::onDone(Exchange& ex, CURLcode rc) {
  curl_multi_remove_handle(multi, ex.easy);
  ex.inMulti = false;
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) ex.status = status;
  if (rc == CURLE_WRITE_ERROR && ex.truncated) rc = CURLE_OK;  // the cap, not a failure
  if (rc == CURLE_OK && !ex.truncated && ex.gzipStarted && !ex.gzipEnded) {
    ex.decodeError = "gzip: unexpected EOF";  // the stream stopped short of its end
  }

  if (ex.headersDone && isRedirectStatus(ex.status) && ex.location && !ex.location->empty()) {
    // A broken body of a redirect reply does not matter: it is never read.
    follow(ex);
    return;
  }
  if (!ex.decodeError.empty()) {
    fail(ex, HttpFailure::Stage::kRead, Error(ex.decodeError));
    return;
  }
  if (rc == CURLE_OK) {
    succeed(ex);
    return;
  }
  if (ex.readingFinalBody()) {
    fail(ex, HttpFailure::Stage::kRead, Error(curlDetail(ex, rc)));
  } else {
    failTransport(ex, curlDetail(ex, rc));
  }
}

void HttpEngine::Impl::follow(Exchange& ex) {
  if (ex.redirects >= kMaxRedirects) {
    failTransport(ex, fmt::format("stopped after {} redirects", kMaxRedirects));
    return;
  }
  CURLU* u = curl_url();
  std::string next;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, ex.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (uc == CURLUE_OK)
    uc = curl_url_set(u, CURLUPART_URL, ex.location->c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* full = nullptr;
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_URL, &full, 0);
  if (uc == CURLUE_OK) {
    next = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) {
    failTransport(ex, fmt::format("failed to parse Location header {}: {}",
                                  support::quote(*ex.location), lowerFirst(curl_url_strerror(uc))));
    return;
  }
  // The resolved URL loses an empty query; keep it when the Location had one.
  if (ex.location->ends_with("?") && !next.ends_with("?") && next.find('#') == std::string::npos)
    next += "?";

  if (ex.status == 301 || ex.status == 302 || ex.status == 303) {
    if (ex.method != "GET" && ex.method != "HEAD") ex.method = "GET";
    ex.body.reset();
    std::erase_if(ex.headers, [](const auto& h) { return isBodyHeader(h.first); });
  }
  auto parts = splitUrl(next);
  // Credentials go only to the first host (or its subdomains), and never in
  // the clear: a hop that leaves https drops them for good.
  if (!parts || !isDomainOrSubdomain(parts->host, ex.firstHost)) ex.credentialsDropped = true;
  if (parts && ex.https && parts->scheme != "https") ex.credentialsDropped = true;
  if (ex.credentialsDropped) {
    std::erase_if(ex.headers, [](const auto& h) { return isCredentialHeader(h.first); });
  }
  ex.url = std::move(next);
  ++ex.redirects;
  startHop(ex);
}

Clock::duration HttpEngine::Impl::watchHandshakes() {
  Clock::duration wait = std::chrono::seconds(1);
  auto now = Clock::now();
  std::vector<Exchange*> expired;
  for (auto& [ptr, ex] : active) {
    // Only a hop that opened a connection of its own has a handshake to watch.
    if (!ex->inMulti || !ex->https || ex->connectionReady || ex->hopSocket == CURL_SOCKET_BAD)
      continue;
    curl_off_t readyUs = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
    if (readyUs > 0 || ex->headersDone) {
      ex->connectionReady = true;
      continue;
    }
    if (!ex->tcpUp) {
      // libcurl reports no connect time before TLS is done too; the socket
      // having a peer is the sign that TCP is up.
      if (!support::platform::socketHasPeer(
              static_cast<support::platform::SocketHandle>(ex->hopSocket))) {
        wait = std::min<Clock::duration>(wait, kHandshakeCheck);
        continue;
      }
      ex->tcpUp = now;
    }
    auto limit = *ex->tcpUp + opts.tlsHandshakeTimeout;
    if (now >= limit) {
      expired.push_back(ptr);
    } else {
      wait = std::min<Clock::duration>(wait, limit - now);
    }
  }
  for (Exchange* ex : expired) failTransport(*ex, "TLS handshake timeout");
  return wait;
}

void HttpEngine::Impl::detach(Exchange& ex) {
  if (ex.inMulti) curl_multi_remove_handle(multi, ex.easy);
  ex.inMulti = false;
  ex.finished = true;
  curl_slist_free_all(ex.headerList);
  ex.headerList = nullptr;
  if (ex.easy != nullptr) {
    curl_easy_reset(ex.easy);
    if (idle.size() < kIdleEasyHandles) {
      idle.push_back(ex.easy);
    } else {
      curl_easy_cleanup(ex.easy);
    }
    ex.easy = nullptr;
  }
}

void HttpEngine::Impl::succeed(Exchange& ex) {
  HttpReply reply;
  reply.status = static_cast<int>(ex.status);
  reply.contentType = ex.contentType.value_or("");
  reply.url = ex.url;
  reply.redirects = ex.redirects;
  reply.truncated = ex.truncated;
  long version = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_HTTP_VERSION, &version);
  reply.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
  reply.body = std::move(ex.respBody);
  auto keep = active.extract(&ex);
  detach(ex);
  ex.result.set_value(std::move(reply));
}

void HttpEngine::Impl::fail(Exchange& ex, HttpFailure::Stage stage, Error err) {
  auto keep = active.extract(&ex);
  detach(ex);
  ex.result.set_value(std::unexpected(HttpFailure{stage, std::move(err)}));
}

HttpEngine::HttpEngine(EngineOptions opts)
    : opts_(std::move(opts)), impl_(std::make_unique<Impl>(opts_)) {}

HttpEngine::~HttpEngine() = default;

HttpOutcome HttpEngine::perform(const Context::Ptr& ctx, HttpRequest req) {
  auto ex = std::make_shared<Exchange>();
  ex->callerCtx = ctx ? ctx : Context::background();
  ex->timeout = opts_.timeout;
  ex->ctx = opts_.timeout.count() > 0 ? Context::withTimeout(ex->callerCtx, opts_.timeout)
                                      : Context::withCancel(ex->callerCtx);
  ex->op = opName(req.method);
  ex->maxBody = req.maxBodyBytes;
  ex->method = std::move(req.method);
  ex->url = std::move(req.url);
  ex->headers = std::move(req.headers);
  ex->body = std::move(req.body);
  if (auto parts = splitUrl(ex->url)) ex->firstHost = parts->host;

  auto transportFailure = [&](const std::string& detail,
                              std::optional<Error> cause = std::nullopt) {
    std::string text = fmt::format("{} \"{}\": {}", ex->op, redactUrl(ex->url), detail);
    Error err = cause ? Error(std::move(text), *cause) : Error(std::move(text));
    return HttpOutcome(
        std::unexpected(HttpFailure{HttpFailure::Stage::kTransport, std::move(err)}));
  };
  // Header text goes into the request as it is: a line break in a name or a
  // value would start a header of its own. The value is never echoed back,
  // since it may be the API key.
  for (const auto& [name, value] : ex->headers) {
    if (!validHeaderName(name))
      return transportFailure(fmt::format("invalid header field name {}", support::quote(name)));
    if (!validHeaderValue(value))
      return transportFailure(
          fmt::format("invalid header field value for {}", support::quote(name)));
  }
  if (ex->ctx->done()) {
    Error cause = impl_->contextError(*ex, HttpFailure::Stage::kTransport);
    return transportFailure(cause.message(), cause);
  }

  auto future = ex->result.get_future();
  impl_->submit(ex);
  std::weak_ptr<Exchange> weak = ex;
  Impl* impl = impl_.get();
  auto hook = ex->ctx->onCancel([impl, weak] {
    if (auto e = weak.lock()) impl->cancel(std::move(e));
  });
  HttpOutcome out = future.get();
  ex->ctx->removeCallback(hook);
  return out;
}

}  // namespace lorwick::client
