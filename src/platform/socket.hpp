// TCP connections: connecting to a dial address ("host:port" or "[v6]:port") with name
// resolution and connect bounded together by one time limit, and the byte stream over the
// connected socket. Errors carry the system's own texts; the caller adds its context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::platform {

class Socket {
 public:
  virtual ~Socket() = default;
  // Reads up to n bytes; 0 means the peer closed its side.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // Writes every byte or fails.
  virtual Result<void> writeAll(ByteView data) = 0;
  // Shuts down both directions: a read blocked on another thread returns. Idempotent.
  virtual void shutdown() = 0;
  // The peer's numeric address, "192.0.2.1:22" or "[2001:db8::1]:22".
  virtual std::string remoteAddress() const = 0;
};
using SocketPtr = std::unique_ptr<Socket>;

// Connects to "host:port" ("[host]:port" when the host holds a colon). The port is a decimal
// number with an optional leading "+" and leading zeros. TCP_NODELAY is set before the connect.
// The timeout bounds resolution and connect as a whole: zero sets no limit of our own, a
// negative one fails at once. A time-out fails with kind Timeout. Errors read
// "lookup <host>: <message>" or "dial tcp <address>: <message>".
Result<SocketPtr> dialTcp(std::string_view address, std::chrono::nanoseconds timeout);

// Two connected stream sockets (tests and loopback use).
Result<std::pair<SocketPtr, SocketPtr>> socketPair();

}  // namespace vx::platform
