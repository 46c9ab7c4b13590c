// The SSH client facility the program calls: connect (TCP with a time limit, handshake, host
// key check, user authentication), open the session channel, close.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ssh/session_channel.hpp"
#include "ssh/transport.hpp"
#include "ssh/userauth.hpp"
#include "util/error.hpp"

namespace vx::ssh {

struct ClientConfig {
  std::string user;
  AuthMethods methods;
  HostKeyCheck hostKeyCheck;
  // Bounds the TCP connection (name resolution included): zero = no limit of our own,
  // negative = fails at once with a time-out error.
  std::chrono::nanoseconds timeout{std::chrono::seconds(15)};
};

class Client {
 public:
  virtual ~Client() = default;
  // "create SSH session" is the caller's wrapper; refusals read "ssh: rejected: %s (%s)".
  virtual Result<std::unique_ptr<Session>> newSession() = 0;
  // Closes the TCP connection without a disconnect message.
  virtual void close() = 0;
};

// Connects to a dial address ("host:port", "[v6]:port"). Errors: the platform's text for the
// TCP step; "ssh: handshake failed: %w" for everything after it up to the end of user
// authentication. On failure nothing is left open.
Result<std::unique_ptr<Client>> dial(std::string_view address, ClientConfig config);

}  // namespace vx::ssh
