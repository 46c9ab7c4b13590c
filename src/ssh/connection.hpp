// The connection protocol (RFC 4254) of one connection: channel bookkeeping, refusing the
// server's global requests and channel opens, flow control, and opening the session channel.
// The transport's reader thread hands it every message numbered 80..127.
#pragma once

#include <memory>

#include "ssh/session_channel.hpp"
#include "ssh/transport.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

class ConnectionLayer {
 public:
  virtual ~ConnectionLayer() = default;
  // Reader thread: one message of the connection protocol. An error ends the connection
  // (the server asks for more answers than it reads).
  virtual Result<void> handleMessage(ByteView payload) = 0;
  // Reader thread: everything read so far has been handed on; wake whoever waits for it.
  virtual void deliver() {}
  // Reader thread: the connection is gone; every channel closes and every wait on one ends.
  virtual void handleClosed(const Error& why) = 0;
  // Opens one "session" channel (window 2,097,152, packet 32,768). A refusal fails with
  // "ssh: rejected: %s (%s)".
  virtual Result<std::unique_ptr<Session>> openSession() = 0;
};

std::unique_ptr<ConnectionLayer> makeConnectionLayer(Transport& transport);

}  // namespace vx::ssh
