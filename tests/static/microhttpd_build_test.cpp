// The libmicrohttpd that the shipped programs link (scripts/deps.sh static
// and windows): no TLS of its own, epoll where the program waits on it
// (Linux), and a connection that can wait suspended while another thread
// finishes its answer, on a loopback port.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#if __has_include(<netinet/in.h>)
#include <netinet/in.h>  // sockaddr_in (the Windows one comes with microhttpd.h)
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#ifndef LORWICK_MHD_EPOLL
#error "LORWICK_MHD_EPOLL says whether the library is expected to wait on epoll"
#endif

namespace {

TEST(ShippedMicrohttpd, HasWhatTheProgramUsesAndNoTls) {
  struct Feature {
    const char* name;
    MHD_FEATURE feature;
    bool wanted;
  };
  const Feature features[] = {
      {"epoll", MHD_FEATURE_EPOLL, LORWICK_MHD_EPOLL != 0},
      {"poll", MHD_FEATURE_POLL, true},
      {"threads", MHD_FEATURE_THREADS, true},
      {"error messages", MHD_FEATURE_MESSAGES, true},
      {"port 0 reported back", MHD_FEATURE_AUTODETECT_BIND_PORT, true},
      {"TLS", MHD_FEATURE_TLS, false},
      {"TLS certificate callback", MHD_FEATURE_HTTPS_CERT_CALLBACK, false},
      {"TLS key password", MHD_FEATURE_HTTPS_KEY_PASSWORD, false},
  };
  for (const Feature& f : features) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(MHD_is_feature_supported(f.feature) == MHD_YES, f.wanted);
  }
}

// One request: the handler suspends its connection and a thread of the
// test's own writes the answer and resumes it, as the program's loop does
// once a call has finished.
struct Suspended {
  std::mutex mu;
  std::condition_variable cv;
  MHD_Connection* waiting = nullptr;
  std::string answer;
  std::atomic<int> calls{0};
};

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void** state) {
  auto* s = static_cast<Suspended*>(cls);
  if (std::strcmp(method, "GET") != 0 || std::strcmp(url, "/ping") != 0) return MHD_NO;
  if (*state == nullptr) {
    // The first call for this request: park it until the answer exists.
    *state = s;
    s->calls.fetch_add(1);
    std::lock_guard lock(s->mu);
    s->waiting = connection;
    MHD_suspend_connection(connection);
    s->cv.notify_all();
    return MHD_YES;
  }
  std::string body;
  {
    std::lock_guard lock(s->mu);
    body = s->answer;
  }
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Content-Type", "text/plain");
  MHD_Result ok = MHD_queue_response(connection, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(ShippedMicrohttpd, AnswersASuspendedRequestOnLoopback) {
  Suspended s;
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* d =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG,
                       0, nullptr, nullptr, &handle, &s, MHD_OPTION_SOCK_ADDR, &loopback,
                       MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  ASSERT_NE(d, nullptr);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  ASSERT_NE(info, nullptr);
  const unsigned port = info->port;
  ASSERT_NE(port, 0u);

  std::thread finisher([&] {
    std::unique_lock lock(s.mu);
    if (!s.cv.wait_for(lock, std::chrono::seconds(20), [&] { return s.waiting != nullptr; }))
      return;
    s.answer = "pong";
    MHD_Connection* c = s.waiting;
    lock.unlock();
    MHD_resume_connection(c);
  });

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  {
    // Should the request never have reached the handler, the finisher gives
    // up by itself; this only hurries it.
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  }
  finisher.join();
  MHD_stop_daemon(d);

  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "pong");
  EXPECT_EQ(s.calls.load(), 1);
}

}  // namespace
