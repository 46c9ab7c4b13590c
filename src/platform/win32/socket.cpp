// TCP sockets over Winsock (started once per process). Name resolution runs on a detached
// thread when a time limit applies, since getaddrinfo cannot be interrupted; the thread owns
// its result through shared state and finishes on its own when the caller has given up.
#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/dial_address.hpp"
#include "platform/system_error.hpp"

namespace vx::platform {

namespace {

using Clock = std::chrono::steady_clock;

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

Error timeoutError(std::string_view address) {
  return Error("dial tcp " + std::string(address) + ": i/o timeout", ErrorKind::Timeout);
}

class WinSocket final : public Socket {
 public:
  WinSocket(SOCKET s, std::string remote) : s_(s), remote_(std::move(remote)) {}
  ~WinSocket() override { closesocket(s_); }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    int want = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int r = ::recv(s_, reinterpret_cast<char*>(buf), want, 0);
    if (r >= 0) return static_cast<size_t>(r);
    return fail("read tcp " + remote_ + ": " + systemMessage(WSAGetLastError()));
  }

  Result<void> writeAll(ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      size_t left = data.size() - off;
      int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
      int r = ::send(s_, reinterpret_cast<const char*>(data.data() + off), chunk, 0);
      if (r == SOCKET_ERROR)
        return fail("write tcp " + remote_ + ": " + systemMessage(WSAGetLastError()));
      off += static_cast<size_t>(r);
    }
    return {};
  }

  void shutdown() override { ::shutdown(s_, SD_BOTH); }

  std::string remoteAddress() const override { return remote_; }

 private:
  SOCKET s_;
  std::string remote_;
};

struct AddrInfoFree {
  void operator()(addrinfo* a) const {
    if (a) freeaddrinfo(a);
  }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  AddrInfoPtr result;
};

void runLookup(Lookup& l, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  std::lock_guard lock(l.mu);
  l.rc = rc;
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
  if (lookup->rc != 0)
    return fail("lookup " + target.host + ": " + systemMessage(static_cast<unsigned long>(lookup->rc)));
  return std::move(lookup->result);
}

std::string numericAddress(const sockaddr* sa, int len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV))
    return "?";
  return joinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

enum class Attempt { Connected, Failed, TimedOut };

Attempt connectOne(SOCKET s, const addrinfo* ai, std::optional<Clock::time_point> deadline,
                   int& err) {
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      err = e;
      return Attempt::Failed;
    }
    for (;;) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{};
      timeval* tvp = nullptr;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()).count();
        if (left < 0) left = 0;
        if (left > 1000000000LL) left = 1000000000LL;
        tv.tv_sec = static_cast<long>(left / 1000000);
        tv.tv_usec = static_cast<long>(left % 1000000);
        tvp = &tv;
      }
      int n = ::select(0, nullptr, &writable, &failed, tvp);
      if (n == SOCKET_ERROR) {
        err = WSAGetLastError();
        return Attempt::Failed;
      }
      if (n == 0) {
        if (deadline && Clock::now() >= *deadline) return Attempt::TimedOut;
        continue;
      }
      break;
    }
    int soErr = 0;
    int len = sizeof soErr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0)
      soErr = WSAGetLastError();
    if (soErr != 0) {
      err = soErr;
      return Attempt::Failed;
    }
  }
  nonBlocking = 0;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return Attempt::Connected;
}

}  // namespace

Result<SocketPtr> dialTcp(std::string_view address, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) return fail(timeoutError(address));
  startWinsock();
  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero())
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);

  VX_TRY(DialTarget target, splitDialAddress(address));
  VX_TRY(AddrInfoPtr addrs, resolve(address, target, deadline));

  std::string lastAddress(address);
  int lastErr = WSAECONNREFUSED;
  for (const addrinfo* ai = addrs.get(); ai; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      lastErr = WSAGetLastError();
      continue;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    lastAddress = numericAddress(ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    int err = 0;
    Attempt a = connectOne(s, ai, deadline, err);
    if (a == Attempt::Connected) return std::make_unique<WinSocket>(s, lastAddress);
    closesocket(s);
    if (a == Attempt::TimedOut) return fail(timeoutError(address));
    lastErr = err;
  }
  return fail("dial tcp " + lastAddress + ": " + systemMessage(static_cast<unsigned long>(lastErr)));
}

Result<std::pair<SocketPtr, SocketPtr>> socketPair() {
  startWinsock();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return fail("socketpair: " + systemMessage(WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    a = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (a != INVALID_SOCKET &&
        ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      b = ::accept(listener, nullptr, nullptr);
  }
  int err = WSAGetLastError();
  closesocket(listener);
  if (b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) closesocket(a);
    return fail("socketpair: " + systemMessage(static_cast<unsigned long>(err)));
  }
  return std::make_pair(SocketPtr(std::make_unique<WinSocket>(a, "pipe")),
                        SocketPtr(std::make_unique<WinSocket>(b, "pipe")));
}

}  // namespace vx::platform
