// TCP sockets over the POSIX socket API. Name resolution runs on a detached thread when a
// time limit applies, since getaddrinfo cannot be interrupted; the thread owns its result
// through shared state and simply finishes on its own when the caller has given up.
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
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dial_address.hpp"

namespace vx::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int code) { return std::strerror(code); }

Error timeoutError(std::string_view address) {
  return Error("dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::Timeout);
}

class PosixSocket final : public Socket {
 public:
  PosixSocket(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~PosixSocket() override { ::close(fd_); }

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
      ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail("write tcp " + remote_ + ": " + errnoText(errno));
      }
      off += static_cast<size_t>(r);
    }
    return {};
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  std::string remoteAddress() const override { return remote_; }

 private:
  int fd_;
  std::string remote_;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The outcome of one getaddrinfo call, shared between the caller and the resolving thread.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  int sysErrno = 0;
  AddrInfoPtr result;
};

void runLookup(Lookup& l, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  int err = errno;
  std::lock_guard lock(l.mu);
  l.rc = rc;
  l.sysErrno = err;
  l.result.reset(res);
  l.done = true;
  l.cv.notify_all();
}

Result<AddrInfoPtr> resolve(std::string_view address, const DialTarget& target,
                            std::optional<Clock::time_point> deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::string port = std::to_string(target.port);
  if (!deadline) {
    runLookup(*lookup, target.host, port);
  } else {
    std::thread([lookup, host = target.host, port] { runLookup(*lookup, host, port); }).detach();
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_until(lock, *deadline, [&] { return lookup->done; }))
      return fail(timeoutError(address));
  }
  std::lock_guard lock(lookup->mu);
  if (lookup->rc != 0) {
    std::string msg = lookup->rc == EAI_SYSTEM ? errnoText(lookup->sysErrno)
                                               : std::string(gai_strerror(lookup->rc));
    return fail("lookup " + target.host + ": " + msg);
  }
  return std::move(lookup->result);
}

std::string numericAddress(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV))
    return "?";
  return joinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

// Milliseconds until the deadline for poll(), rounded up; -1 without a deadline.
int pollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

enum class Attempt { Connected, Failed, TimedOut };

Attempt connectOne(int fd, const addrinfo* ai, std::optional<Clock::time_point> deadline,
                   int& err) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc;
  do {
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) {
    err = errno;
    return Attempt::Failed;
  }
  if (rc < 0) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, pollTimeout(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        return Attempt::Failed;
      }
      if (n == 0) {
        if (deadline && Clock::now() >= *deadline) return Attempt::TimedOut;
        continue;
      }
      break;
    }
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return Attempt::Failed;
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Attempt::Connected;
}

}  // namespace

Result<SocketPtr> dialTcp(std::string_view address, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) return fail(timeoutError(address));
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero())
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  VX_TRY(DialTarget target, splitDialAddress(address));
  VX_TRY(AddrInfoPtr addrs, resolve(address, target, deadline));

  std::string lastAddress(address);
  int lastErr = ECONNREFUSED;
  for (const addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    lastAddress = numericAddress(ai->ai_addr, ai->ai_addrlen);
    int err = 0;
    Attempt a = connectOne(fd, ai, deadline, err);
    if (a == Attempt::Connected) return std::make_unique<PosixSocket>(fd, lastAddress);
    ::close(fd);
    if (a == Attempt::TimedOut) return fail(timeoutError(address));
    lastErr = err;
  }
  return fail("dial tcp " + lastAddress + ": " + errnoText(lastErr));
}

Result<std::pair<SocketPtr, SocketPtr>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return fail("socketpair: " + errnoText(errno));
  return std::make_pair(SocketPtr(std::make_unique<PosixSocket>(fds[0], "pipe")),
                        SocketPtr(std::make_unique<PosixSocket>(fds[1], "pipe")));
}

}  // namespace vx::platform
