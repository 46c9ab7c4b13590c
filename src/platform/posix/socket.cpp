// TCP sockets over the POSIX socket API: the byte stream, and the primitives under the shared
// dialer (name lookup, one bounded connection attempt).
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dial_address.hpp"
#include "platform/socket_primitives.hpp"

namespace vx::platform {

namespace {

std::string errnoText(int code) { return std::strerror(code); }

class PosixSocket final : public Socket {
 public:
  PosixSocket(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~PosixSocket() override { ::close(fd_); }

  // recv returning 0 means the peer closed its side, and this is passed on as end of input. Only
  // EINTR is retried.
  Result<size_t> read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return fail("read tcp " + remote_ + ": " + errnoText(errno));
    }
  }

  Result<void> writeAll(ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a send on a closed connection into an EPIPE error instead of a SIGPIPE
      // signal. Partial sends resume at the first unsent byte.
      ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail("write tcp " + remote_ + ": " + errnoText(errno));
      }
      off += static_cast<size_t>(r);
    }
    return {};
  }

  // Ends both directions of the connection but leaves the descriptor open; only the destructor
  // closes it.
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  std::string remoteAddress() const override { return remote_; }

 private:
  int fd_;
  std::string remote_;
};

// Frees the getaddrinfo list through AddrInfoPtr on every return path of lookupAddresses.
struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Renders the address numerically through getnameinfo and joinHostPort, as in "[::1]:22". When
// getnameinfo fails, the text is "?".
std::string numericAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV))
    return "?";
  return joinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

// Milliseconds until the deadline for poll(), rounded up; -1 without a deadline.
int pollTimeout(net::Deadline deadline) {
  // Rounding up keeps poll from waking before the deadline: 1.2 ms left gives 2. A passed deadline
  // gives 0, and distant deadlines are capped at 2^30 ms to fit in an int.
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - net::Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Connects the non-blocking socket; 0 when connected, else the errno value (ETIMEDOUT when
// the deadline passed).
int connectNonBlocking(int fd, const sockaddr* sa, socklen_t len, net::Deadline deadline,
                       bool& timedOut) {
  int rc;
  do {
    rc = ::connect(fd, sa, len);
  } while (rc < 0 && errno == EINTR);
  // A non-blocking connect normally reports EINPROGRESS; any other error ends the attempt on this
  // address.
  if (rc == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n > 0) break;
    // When poll returns 0 before the clock reaches the deadline, the loop only waits again for the
    // rest.
    if (deadline && net::Clock::now() >= *deadline) {
      timedOut = true;
      return ETIMEDOUT;
    }
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  // Writability only signals that the attempt ended. SO_ERROR holds its outcome, which is 0 for a
  // connection.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) < 0) err = errno;
  return err;
}

}  // namespace

namespace net {

Result<std::vector<ResolvedAddress>> lookupAddresses(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  // errno is saved at once, since it explains an EAI_SYSTEM failure and later calls may change it.
  int err = errno;
  AddrInfoPtr list(res);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? errnoText(err) : std::string(gai_strerror(rc)));
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    // Each entry keeps the raw socket address bytes plus its numeric text, which connectTo uses as
    // the socket's remote name.
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   Bytes(bytes, bytes + ai->ai_addrlen), numericAddress(ai->ai_addr, ai->ai_addrlen)});
  }
  return out;
}

Result<SocketPtr> connectTo(const ResolvedAddress& address, Deadline deadline) {
  sockaddr_storage sa{};
  // The bytes are copied into a sockaddr_storage so they are read from suitably aligned memory. A
  // longer address is refused with the EINVAL text.
  if (address.sockaddr.size() > sizeof sa) return fail(errnoText(EINVAL));
  std::memcpy(&sa, address.sockaddr.data(), address.sockaddr.size());
  auto len = static_cast<socklen_t>(address.sockaddr.size());

  int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd < 0) return fail(errnoText(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(fd, F_GETFL);
  // The socket is non-blocking only while connecting, so the deadline can bound the attempt. The
  // original flags return once it is connected, so later reads and writes block.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool timedOut = false;
  int err = connectNonBlocking(fd, reinterpret_cast<const sockaddr*>(&sa), len, deadline, timedOut);
  if (err != 0) {
    ::close(fd);
    // Only a passed deadline is marked Timeout, which makes dialTcp stop trying further addresses.
    return fail(errnoText(err), timedOut ? ErrorKind::Timeout : ErrorKind::None);
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixSocket>(fd, address.text);
}

}  // namespace net

// Both ends are connected Unix-domain stream sockets, named "pipe" in their error messages.
Result<std::pair<SocketPtr, SocketPtr>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return fail("socketpair: " + errnoText(errno));
  return std::make_pair(SocketPtr(std::make_unique<PosixSocket>(fds[0], "pipe")),
                        SocketPtr(std::make_unique<PosixSocket>(fds[1], "pipe")));
}

}  // namespace vx::platform
