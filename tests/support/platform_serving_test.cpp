// The platform pieces the HTTP service needs, on Linux.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "support/platform.h"

namespace lorwick::support::platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformServing, RandomBytesDifferEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    std::string b(16, '\0');
    ASSERT_TRUE(randomBytes(b.data(), b.size()));
    seen.insert(b);
  }
  // With 16 random bytes, a repeat among 32 draws has a chance of about 2^-119, so a smaller set
  // means the bytes are not random.
  EXPECT_EQ(seen.size(), 32u);
}

// The last three flags count only when ok is true; the loop goes on to the next case before
// reading them for refused text.
struct AddressCase {
  std::string text;
  bool ok;
  bool ipv6;
  bool loopback;
  bool any;
};

TEST(PlatformServing, SocketAddresses) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", true, false, true, false}, {"127.1.2.3", true, false, true, false},
      {"0.0.0.0", true, false, false, true},   {"10.0.0.1", true, false, false, false},
      {"::1", true, true, true, false},        {"::", true, true, false, true},
      {"fe80::1", true, true, false, false},   {"localhost", false, false, false, false},
      {"1.2.3", false, false, false, false},   {"[::1]", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = socketAddress(c.text, 8080);
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->ipv6, c.ipv6);
    EXPECT_EQ(a->loopback, c.loopback);
    EXPECT_EQ(a->any, c.any);
    EXPECT_EQ(a->size, c.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    sockaddr_in sa;
    // On Linux both address structures begin with the family and then the port, so the first
    // sizeof(sockaddr_in) bytes serve for IPv6 as well. Copying avoids reading the byte buffer
    // through a pointer of another type.
    std::memcpy(&sa, a->bytes.data(), sizeof sa);
    EXPECT_EQ(sa.sin_family, c.ipv6 ? AF_INET6 : AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 8080);
  }
}

TEST(PlatformServing, PeerClosedOnlyOnceThePeerHasClosed) {
  int sv[2];
  // Non-blocking, so that a plain read inside the check could not hang while nothing has arrived.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  EXPECT_FALSE(peerClosed(static_cast<SocketHandle>(sv[0])));  // nothing happened
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_FALSE(peerClosed(static_cast<SocketHandle>(sv[0])));  // a byte waits
  char c;
  ASSERT_EQ(::read(sv[0], &c, 1), 1);  // the peek left it there
  ::close(sv[1]);
  EXPECT_TRUE(peerClosed(static_cast<SocketHandle>(sv[0])));
  ::close(sv[0]);
}

TEST(PlatformServing, ShutdownEndsTheOwnersReads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Both directions end but the descriptor stays open: reads on it give end of file rather than an
  // error, and it still has to be closed below.
  shutdownSocket(static_cast<SocketHandle>(sv[0]));
  char c;
  EXPECT_EQ(::read(sv[0], &c, 1), 0);
  EXPECT_EQ(::read(sv[1], &c, 1), 0);  // and the peer's
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PlatformServing, OpenFileLimitIsRaisedToTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::size_t now = raiseOpenFileLimit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  // Not strictly greater, since the limit may have been at its maximum before the call.
  EXPECT_GE(now, static_cast<std::size_t>(before.rlim_cur));
}

TEST(PlatformServing, StopRequestRunsTheFunctionOutsideTheHandler) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // Each signal gets a new promise, because a promise can be fulfilled only once; a second run
    // of the function for the same signal would throw.
    std::promise<void> called;
    ASSERT_TRUE(onStopRequest([&] { called.set_value(); }));
    ASSERT_EQ(::raise(sig), 0);
    // The function need not have run when raise returns, so the test waits for it.
    EXPECT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(onStopRequest([] {}));  // `called` goes out of scope
  }
}

}  // namespace
}  // namespace lorwick::support::platform
