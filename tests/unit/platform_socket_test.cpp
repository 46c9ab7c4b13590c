// TCP dialing on loopback: IPv4 and IPv6 literals and names, the peer address text, the time
// limit's edge values, address texts that cannot be dialled, and bytes both ways.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/socket.hpp"

namespace vx::platform {
namespace {

// A listening socket on a loopback address; -1 when the family is unavailable.
struct Listener {
  // The listening descriptor, or -1 when creating, binding or listening failed; tests check it
  // before use, and the destructor closes only a non-negative one.
  int fd = -1;
  // Both branches bind port 0, so the system picks a free port, and getsockname reads the chosen
  // number back into this field.
  int port = 0;
  explicit Listener(int family) {
    fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return;
    int rc;
    // Each family binds to its own loopback address only, so nothing outside the host can reach
    // the listener.
    if (family == AF_INET6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    // On a failed bind or listen the socket is closed and fd reset, so the destructor has nothing
    // to close twice.
    if (rc != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Each address form is dialled twice, once with a zero time limit and once with five seconds; the
// zero case must still connect, so zero does not count as an expired limit.
TEST(SocketTest, DialsLoopbackByLiteralAndName) {
  Listener v4(AF_INET);
  ASSERT_GE(v4.fd, 0);
  std::string port = std::to_string(v4.port);
  struct Case {
    std::string address, remote;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, "127.0.0.1:" + port},
      {"127.0.0.1:+00" + port, "127.0.0.1:" + port},  // "+" and leading zeros
      {"[127.0.0.1]:" + port, "127.0.0.1:" + port},
      // By name; when it also resolves to ::1 (nobody listens there) the next address is tried.
      {"localhost:" + port, "127.0.0.1:" + port},
  };
  for (auto& c : cases) {
    for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::seconds(5))}) {
      auto s = dialTcp(c.address, timeout);
      ASSERT_TRUE(s) << c.address << ": " << s.error().text();
      EXPECT_EQ((*s)->remoteAddress(), c.remote);
      // Accepting and closing each connection keeps the backlog of 4 from filling over the eight
      // dials (four address forms times two limits).
      int accepted = ::accept(v4.fd, nullptr, nullptr);
      ASSERT_GE(accepted, 0);
      ::close(accepted);
    }
  }
  Listener v6(AF_INET6);
  // Without an IPv6 loopback only this last check is skipped; the IPv4 cases above have already
  // run.
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  auto s = dialTcp("[::1]:" + std::to_string(v6.port), std::chrono::seconds(5));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->remoteAddress(), "[::1]:" + std::to_string(v6.port));
}

// Binding a listener and closing it gives a loopback port nobody listens on, so the dial is
// refused at once instead of waiting out the limit.
TEST(SocketTest, RefusalsAndTimeLimits) {
  Listener probe(AF_INET);
  int port = probe.port;
  ::close(probe.fd);
  probe.fd = -1;
  std::string closed = "127.0.0.1:" + std::to_string(port);
  auto refused = dialTcp(closed, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "dial tcp " + closed + ": Connection refused");

  // A negative limit fails straight away with a Timeout-kind error, whereas zero, in the test
  // above, dials normally.
  auto negative = dialTcp(closed, std::chrono::nanoseconds(-1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().text(), "dial tcp " + closed + ": i/o timeout");
  EXPECT_TRUE(negative.error().is(ErrorKind::Timeout));

  struct Case {
    std::string address, error;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"::1:22", "dial tcp ::1:22: too many colons in address"},
      {"127.0.0.1:x", "dial tcp 127.0.0.1:x: invalid port \"x\""},
      {"127.0.0.1:70000", "dial tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"no-such-host.invalid:22", "lookup no-such-host.invalid: "},
  };
  // Only the start of each error text is compared, because the lookup failure ends with resolver
  // text the test does not fix.
  for (auto& c : cases) {
    auto s = dialTcp(c.address, std::chrono::seconds(5));
    ASSERT_FALSE(s) << c.address;
    EXPECT_TRUE(s.error().text().starts_with(c.error)) << s.error().text();
  }
}

// socketPair gives two connected ends; a writer thread sends one mebibyte while this thread reads,
// since a single write that large cannot finish unless someone reads at the same time.
TEST(SocketTest, BytesFlowAndShutdownWakesAReader) {
  auto pair = socketPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  // 1 << 20 is 1048576 bytes, at least sixteen reads of the 65536-byte buffer.
  Bytes big(1 << 20, 0x5a);
  std::thread writer([&, w = a.get()] { ASSERT_TRUE(w->writeAll(big)); });
  size_t total = 0;
  uint8_t buf[65536];
  while (total < big.size()) {
    auto n = b->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A zero-length read before all bytes arrive would be an early end of stream; failing here
    // keeps the loop from spinning forever.
    ASSERT_GT(*n, 0u);
    total += *n;
  }
  writer.join();
  EXPECT_EQ(total, big.size());
  // A read blocked on one thread returns when another thread shuts the socket down.
  std::thread reader([&, r = b.get()] {
    auto n = r->read(buf, sizeof buf);
    // Either a read error or end of stream counts as the reader being woken.
    EXPECT_TRUE(!n || *n == 0);
  });
  // The pause lets the reader block inside read first, so the test covers waking a blocked read
  // rather than one started after the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  b->shutdown();
  reader.join();
}

}  // namespace
}  // namespace vx::platform
