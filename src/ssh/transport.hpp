// The SSH transport of one connection (RFC 4253): identification exchange, binary packet
// protocol, algorithm negotiation, key exchanges (the first and every re-keying), the host
// key check, and the dispatch of incoming messages. One reader thread per connection reads
// packets, runs key exchanges and routes messages: authentication messages to a queue that
// the main flow reads, connection-protocol messages (80..127) to the connection handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ssh/public_key.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::platform {
class Socket;
}

namespace vx::ssh {

// Called at every key exchange after the server's signature was verified.
using HostKeyCheck = std::function<Result<void>(const std::string& host,
                                                const std::string& remoteAddress,
                                                const PublicKey& key)>;

// A peer that keeps asking for answers without reading them ends the connection with this.
inline Error sendQueueFullError() { return Error("ssh: send queue full: peer is not reading"); }

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one payload; thread-safe; waits while a key exchange is in progress.
  virtual Result<void> send(Bytes payload) = 0;
  virtual ByteView sessionId() const = 0;
  virtual std::optional<std::string> serverSigAlgs() const = 0;
  // Closes the socket (no disconnect message); the reader thread ends.
  virtual void close() = 0;
};

}  // namespace vx::ssh
