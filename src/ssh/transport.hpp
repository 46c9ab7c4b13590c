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
#include <span>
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

// One outgoing payload in two pieces: a short head and a body that goes into the packet
// without being copied into a payload of its own first (channel data).
struct PayloadParts {
  ByteView head;
  ByteView body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one payload; thread-safe; waits while a key exchange is in progress.
  virtual Result<void> send(Bytes payload) = 0;
  // Sends several payloads in this order; a transport that can writes them to the socket
  // together.
  virtual Result<void> sendParts(std::span<const PayloadParts> payloads) {
    for (const PayloadParts& p : payloads) {
      Bytes whole(p.head.begin(), p.head.end());
      append(whole, p.body);
      VX_TRY_VOID(send(std::move(whole)));
    }
    return {};
  }
  virtual ByteView sessionId() const = 0;
  virtual std::optional<std::string> serverSigAlgs() const = 0;
  // Closes the socket (no disconnect message); the reader thread ends.
  virtual void close() = 0;
};

}  // namespace vx::ssh
