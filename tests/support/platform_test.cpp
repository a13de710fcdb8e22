// The platform layer's texts and local time, the same on every system. Runs
// on Linux and, natively under wine, on Windows.
#include "support/platform.h"
#include "fakes/start_line.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace lorwick::support::platform {
namespace {

// The C library's own texts differ between systems (the Windows one has
// "Unknown error" for the socket codes); what a client reads must not.
TEST(Platform, ErrnoTextsAreLinuxsInLowerCase) {
  struct Case {
    int err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {EPIPE, "broken pipe"},
      {EBADF, "bad file descriptor"},
      {EINVAL, "invalid argument"},
      {ENOMEM, "cannot allocate memory"},
      {ECONNREFUSED, "connection refused"},
      {ECONNRESET, "connection reset by peer"},
      {ETIMEDOUT, "connection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errnoText(c.err), c.text);
  }
}

TEST(Platform, WriteToADescriptorThatIsNotOpenFails) {
  const Status st = writeAll(1000, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "bad file descriptor");
  EXPECT_TRUE(writeAll(1000, "").has_value());  // nothing to write, nothing fails
}

TEST(Platform, NumericAddresses) {
  struct Case {
    std::string text;
    bool v4, v6;
    std::vector<unsigned char> bytes;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, {127, 0, 0, 1}},
      {"10.1.2.3", true, false, {10, 1, 2, 3}},
      {"::1", false, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::2", false, true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"localhost", false, false, {}},
      {"1.2.3", false, false, {}},
      {"256.1.1.1", false, false, {}},
      {"", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<unsigned char, 16> b4{}, b6{};
    EXPECT_EQ(parseIpv4(c.text, b4), c.v4);
    EXPECT_EQ(parseIpv6(c.text, b6), c.v6);
    if (c.v4) {
      EXPECT_EQ(std::vector<unsigned char>(b4.begin(), b4.begin() + 4), c.bytes);
    }
    if (c.v6) {
      EXPECT_EQ(std::vector<unsigned char>(b6.begin(), b6.end()), c.bytes);
    }
  }
}

// Wake-ups come from whichever threads post work, often at the same moment,
// while the loop thread waits; each must be delivered, or the loop may sleep
// with work queued.
TEST(Platform, WakeUpsFromManyThreadsAtOnceAreAllDelivered) {
  auto made = Poller::create();
  ASSERT_TRUE(made) << made.error().message();
  Poller& poller = **made;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  fakes::StartLine go(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.arriveAndWait();
      for (int i = 0; i < kEach; ++i) {
        if (!poller.wake()) ++refused;
      }
      ++done;
    });
  }
  go.arriveAndWait();
  std::vector<Poller::Event> events;
  // Meanwhile the waiter waits and drains, as the loop does.
  for (int i = 0; i < 100000 && done < kThreads; ++i) poller.wait(5, events);
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
}

// The zone offset agrees with the broken-down local time: the local reading
// taken as UTC, less the offset, is the instant itself.
TEST(Platform, LocalTimeAndItsOffsetAgree) {
  const std::vector<std::time_t> instants = {0, 1'700'000'000, 1'719'000'000, 2'000'000'000};
  for (std::time_t t : instants) {
    SCOPED_TRACE(t);
    const auto lt = localTime(t);
    ASSERT_TRUE(lt.has_value());
    using namespace std::chrono;
    const sys_days day =
        year_month_day{year(lt->tm.tm_year + 1900), month(static_cast<unsigned>(lt->tm.tm_mon + 1)),
                       std::chrono::day(static_cast<unsigned>(lt->tm.tm_mday))};
    const sys_seconds asUtc =
        day + hours(lt->tm.tm_hour) + minutes(lt->tm.tm_min) + seconds(lt->tm.tm_sec);
    EXPECT_EQ(asUtc.time_since_epoch().count() - lt->offsetSeconds, static_cast<long long>(t));
    EXPECT_LT(lt->offsetSeconds, 15 * 3600);
    EXPECT_GT(lt->offsetSeconds, -15 * 3600);
  }
}

#ifndef _WIN32
// The kernel's search for a connection's local port takes the even ports
// first, all of them, before any odd one: a program holding more connections
// to one service than there are even ports would pay a scan of them all for
// each new one. The sockets the program opens carry a port range of their
// own, the system's whole range, with which Linux 6.8 and later take the
// ports in turn instead: consecutive connections get ports of both parities.
// (Linux 6.3 to 6.7 take the option and keep their even-first search;
// earlier kernels refuse it.)
TEST(Platform, ConnectionsTakeLocalPortsInTurnNotTheEvenOnesFirst) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::vector<int> socks;
  std::vector<unsigned> ports;
  bool ownRange = true;
  // The kernel moves its starting point on by a few ports at random after
  // each connection, so a few of them may share a parity by chance; forty in
  // a row only when the search skips a parity.
  for (int i = 0; i < 40; ++i) {
    long err = 0;
    const auto s = openSocket(AF_INET, SOCK_STREAM, 0, err);
    ASSERT_TRUE(s.has_value()) << err;
    const int fd = static_cast<int>(*s);
    socks.push_back(fd);
    std::uint32_t range = 0;
    socklen_t rlen = sizeof range;
    if (::getsockopt(fd, IPPROTO_IP, 51 /* IP_LOCAL_PORT_RANGE */, &range, &rlen) != 0) {
      ownRange = false;
      break;
    }
    EXPECT_EQ(range, 0xFFFF0000u) << "not the whole range";
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen), 0);
    ports.push_back(ntohs(local.sin_port));
  }
  for (int fd : socks) ::close(fd);
  ::close(listener);
  if (!ownRange) GTEST_SKIP() << "this kernel has no port range of a socket's own";
  utsname un{};
  int major = 0;
  int minor = 0;
  if (::uname(&un) != 0 || std::sscanf(un.release, "%d.%d", &major, &minor) != 2 ||
      major * 100 + minor < 608) {
    GTEST_SKIP() << "this kernel searches the even ports first whatever the socket's range";
  }
  int odd = 0;
  for (unsigned p : ports) odd += static_cast<int>(p % 2);
  EXPECT_GT(odd, 0) << "every local port was even";
  EXPECT_LT(odd, static_cast<int>(ports.size())) << "every local port was odd";
}
#endif

}  // namespace
}  // namespace lorwick::support::platform
