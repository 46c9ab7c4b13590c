// What the shared dialer (dial_tcp.cpp) needs from each platform's socket API: blocking name
// resolution into a plain address list, and one connection attempt bounded by a deadline.
// The dialer above adds the time limit on resolution, the fallback across addresses and the
// error texts; the platform files hold only the system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::platform::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: no limit of our own

// One resolved address: what socket() takes, the socket address bytes as the system laid
// them out, and the numeric text "ip:port" ("[ip]:port" for IPv6).
struct ResolvedAddress {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  Bytes sockaddr;
  std::string text;
};

// Resolves host (a name or an IP literal) for TCP on port, blocking. An error carries the
// system's message alone.
Result<std::vector<ResolvedAddress>> lookupAddresses(const std::string& host, uint16_t port);

// Opens a socket with TCP_NODELAY and connects it to address, waiting no later than the
// deadline; the socket blocks again once connected. An error carries the system's message
// alone; a passed deadline fails with kind Timeout.
Result<SocketPtr> connectTo(const ResolvedAddress& address, Deadline deadline);

}  // namespace vx::platform::net
