// TCP sockets over Winsock (started once per process): the byte stream, and the primitives
// under the shared dialer (name lookup, one bounded connection attempt).
#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/dial_address.hpp"
#include "platform/socket_primitives.hpp"
#include "platform/system_error.hpp"

namespace vx::platform {

namespace {

// Each entry point below calls this first; call_once runs WSAStartup a single time even when first
// calls race.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

class WinSocket final : public Socket {
 public:
  WinSocket(SOCKET s, std::string remote) : s_(s), remote_(std::move(remote)) {}
  ~WinSocket() override { closesocket(s_); }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    // recv takes an int length, so requests are capped at 2^30 bytes; 0 from recv is the peer's
    // orderly close.
    int want = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int r = ::recv(s_, reinterpret_cast<char*>(buf), want, 0);
    if (r >= 0) return static_cast<size_t>(r);
    return fail("read tcp " + remote_ + ": " + systemMessage(WSAGetLastError()));
  }

  Result<void> writeAll(ByteView data) override {
    size_t off = 0;
    while (off < data.size()) {
      size_t left = data.size() - off;
      // send may accept fewer bytes than offered; the loop continues from the first byte not yet
      // sent.
      int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
      int r = ::send(s_, reinterpret_cast<const char*>(data.data() + off), chunk, 0);
      if (r == SOCKET_ERROR)
        return fail("write tcp " + remote_ + ": " + systemMessage(WSAGetLastError()));
      off += static_cast<size_t>(r);
    }
    return {};
  }

  // SD_BOTH makes a recv blocked on another thread return; errors are ignored, so repeated calls
  // are harmless.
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

std::string numericAddress(const sockaddr* sa, int len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // On failure the text is "?", which then appears in error messages and remoteAddress.
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV))
    return "?";
  // NI_NUMERICSERV makes serv a decimal port, so atoi reads it directly.
  return joinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

// Connects the non-blocking socket; 0 when connected, else the Winsock error (WSAETIMEDOUT
// when the deadline passed).
int connectNonBlocking(SOCKET s, const sockaddr* sa, int len, net::Deadline deadline,
                       bool& timedOut) {
  if (::connect(s, sa, len) != SOCKET_ERROR) return 0;
  int e = WSAGetLastError();
  // WSAEWOULDBLOCK means the non-blocking connect is in progress; any other error is final.
  if (e != WSAEWOULDBLOCK) return e;
  for (;;) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    // Winsock marks a finished connect in the write set and a failed one in the except set.
    FD_SET(s, &failed);
    timeval tv{};
    timeval* tvp = nullptr;
    if (deadline) {
      // Time left is rounded up to whole microseconds so select does not wake just before the
      // deadline; 2.5 s left gives tv_sec 2 and tv_usec 500000.
      auto left =
          std::chrono::ceil<std::chrono::microseconds>(*deadline - net::Clock::now()).count();
      if (left < 0) left = 0;
      // Capped at 10^9 microseconds (1000 s) so tv_sec fits a long; the loop waits again when a
      // capped wait runs out.
      if (left > 1000000000LL) left = 1000000000LL;
      tv.tv_sec = static_cast<long>(left / 1000000);
      tv.tv_usec = static_cast<long>(left % 1000000);
      tvp = &tv;
    }
    // Winsock ignores the first argument; with no deadline tvp is null and select waits without
    // limit.
    int n = ::select(0, nullptr, &writable, &failed, tvp);
    if (n == SOCKET_ERROR) return WSAGetLastError();
    // Whether the connect succeeded or failed is read from SO_ERROR below.
    if (n > 0) break;
    // A select time-out before the deadline comes only from the cap, so the loop waits again.
    if (deadline && net::Clock::now() >= *deadline) {
      timedOut = true;
      return WSAETIMEDOUT;
    }
  }
  // SO_ERROR 0 means the connection was made.
  int soErr = 0;
  int soLen = sizeof soErr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen) != 0)
    soErr = WSAGetLastError();
  return soErr;
}

}  // namespace

namespace net {

Result<std::vector<ResolvedAddress>> lookupAddresses(const std::string& host, uint16_t port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICSERV: the port is passed as decimal text and no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  // Owned before rc is checked, so the list is freed on every path.
  AddrInfoPtr list(res);
  // On Windows getaddrinfo errors are Winsock codes, so systemMessage can give their text.
  if (rc != 0) return fail(systemMessage(static_cast<unsigned long>(rc)));
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    int len = static_cast<int>(ai->ai_addrlen);
    // Addresses keep the order getaddrinfo returned, each with its raw socket address and its
    // numeric text.
    out.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                   Bytes(bytes, bytes + ai->ai_addrlen), numericAddress(ai->ai_addr, len)});
  }
  return out;
}

Result<SocketPtr> connectTo(const ResolvedAddress& address, Deadline deadline) {
  startWinsock();
  sockaddr_storage sa{};
  // An address longer than sockaddr_storage cannot be copied and fails as an invalid argument.
  if (address.sockaddr.size() > sizeof sa) return fail(systemMessage(WSAEINVAL));
  std::memcpy(&sa, address.sockaddr.data(), address.sockaddr.size());
  int len = static_cast<int>(address.sockaddr.size());

  SOCKET s = ::socket(address.family, address.socktype, address.protocol);
  if (s == INVALID_SOCKET) return fail(systemMessage(static_cast<unsigned long>(WSAGetLastError())));
  BOOL one = TRUE;
  // TCP_NODELAY is set before connecting; a failure to set it is ignored.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  u_long nonBlocking = 1;
  // Non-blocking mode lets connectNonBlocking bound the connect with select.
  ioctlsocket(s, FIONBIO, &nonBlocking);
  bool timedOut = false;
  int err = connectNonBlocking(s, reinterpret_cast<const sockaddr*>(&sa), len, deadline, timedOut);
  if (err != 0) {
    closesocket(s);
    // timedOut separates a passed deadline (kind Timeout) from other connect errors.
    return fail(systemMessage(static_cast<unsigned long>(err)),
                timedOut ? ErrorKind::Timeout : ErrorKind::None);
  }
  nonBlocking = 0;
  // The socket blocks again, so later reads and writes wait instead of failing with
  // WSAEWOULDBLOCK.
  ioctlsocket(s, FIONBIO, &nonBlocking);
  return std::make_unique<WinSocket>(s, address.text);
}

}  // namespace net

Result<std::pair<SocketPtr, SocketPtr>> socketPair() {
  startWinsock();
  // A connected pair is built through a loopback listener: connect one socket, accept the other.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return fail("socketpair: " + systemMessage(WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname reads the chosen port back into addr for the
  // connect.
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
  // The error is read before closesocket can change it; it is used only when no accepted socket
  // exists.
  int err = WSAGetLastError();
  closesocket(listener);
  if (b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) closesocket(a);
    return fail("socketpair: " + systemMessage(static_cast<unsigned long>(err)));
  }
  // Both ends are named "pipe" in their error texts and remoteAddress.
  return std::make_pair(SocketPtr(std::make_unique<WinSocket>(a, "pipe")),
                        SocketPtr(std::make_unique<WinSocket>(b, "pipe")));
}

}  // namespace vx::platform
