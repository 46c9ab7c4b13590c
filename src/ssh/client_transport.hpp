// The client side of one SSH connection's transport: the identification exchange, the
// reader thread that reads every packet and runs every key exchange (the first, the
// server's re-keyings and our own after a volume limit), and the routing of messages to the
// authentication queue and the connection layer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.hpp"
#include "ssh/connection.hpp"
#include "ssh/kex.hpp"
#include "ssh/negotiation.hpp"
#include "ssh/packet.hpp"
#include "ssh/socket_reader.hpp"
#include "ssh/transport.hpp"

namespace vx::ssh {

struct TransportOptions {
  // We start a key exchange once this many bytes went either way since the last one.
  uint64_t rekeyAfterBytes = uint64_t(1) << 30;
  // Makes the connection layer when authentication succeeds.
  std::function<std::unique_ptr<ConnectionLayer>(Transport&)> makeConnection = makeConnectionLayer;
};

class ClientTransport final : public Transport {
 public:
  // Exchanges identifications, starts the reader thread and waits until the first key
  // exchange is complete (host key check included). host is the dial address handed to the
  // host key check.
  static Result<std::unique_ptr<ClientTransport>> start(platform::SocketPtr socket,
                                                        std::string host, HostKeyCheck check,
                                                        TransportOptions options = {});
  ~ClientTransport() override;

  Result<void> send(Bytes payload) override;
  Result<void> sendParts(std::span<const PayloadParts> payloads) override;
  ByteView sessionId() const override;
  std::optional<std::string> serverSigAlgs() const override;
  void close() override;

  // The next message of the authentication phase (service accept, extension information,
  // 50..79); once the connection ends, its error.
  Result<Bytes> receiveAuthMessage();
  void rememberServerSigAlgs(std::string value);
  // The connection layer, made on the reader thread when USERAUTH_SUCCESS arrived.
  ConnectionLayer* connection();

  // Starts a key exchange now unless one is running.
  Result<void> requestKeyExchange();
  // Key exchanges completed so far (the first included).
  uint64_t completedKeyExchanges() const;
  const std::string& serverVersion() const { return serverVersion_; }

 private:
  using Handler = Result<void> (ClientTransport::*)(ByteView payload, uint32_t seq);

  ClientTransport(platform::SocketPtr socket, std::string host, HostKeyCheck check,
                  TransportOptions options);
  void buildRoutes();
  void readLoop();
  Result<void> dispatch(ByteView payload, uint32_t seq);
  void terminate(Error why);

  // Message handlers (reader thread).
  Result<void> handleDisconnect(ByteView payload, uint32_t seq);
  Result<void> handleIgnore(ByteView payload, uint32_t seq);
  Result<void> handleExtInfo(ByteView payload, uint32_t seq);
  Result<void> handleKexInit(ByteView payload, uint32_t seq);
  Result<void> handleKexReply(ByteView payload, uint32_t seq);
  Result<void> handleNewKeys(ByteView payload, uint32_t seq);
  Result<void> routeAuthMessage(ByteView payload, uint32_t seq);
  Result<void> routeConnectionMessage(ByteView payload, uint32_t seq);
  Result<void> rejectUnknown(ByteView payload, uint32_t seq);

  // Sending; the *Locked functions need mu_.
  // wakeWriter: false when the caller writes the queue itself (writeQueuedLocked).
  Result<void> enqueueLocked(ByteView payload, bool wakeWriter = true) {
    return enqueueLocked(payload, {}, wakeWriter);
  }
  Result<void> enqueueLocked(ByteView head, ByteView body, bool wakeWriter);
  Result<void> startKexLocked();
  bool sendGateClosedLocked() const { return kexInitSent_ && !newKeysSent_; }
  // What we sent since the last exchange has reached the volume limit (after the first one).
  bool outgoingRekeyDueLocked() const {
    return kexCount_ > 0 && bytesOut_ - bytesOutAtKex_ >= options_.rekeyAfterBytes;
  }
  Error unexpectedDuringKex(uint8_t type) const;
  void writeLoop();
  // Writes the queue until it is empty unless someone else is writing; mu_ is released
  // while writing. False when the write failed (closed_ tells why).
  bool writeQueuedLocked(std::unique_lock<std::mutex>& lock);

  platform::SocketPtr socket_;
  SocketReader reader_;
  std::string host_;
  std::string remoteAddress_;
  HostKeyCheck hostKeyCheck_;
  TransportOptions options_;
  std::string serverVersion_;
  std::array<Handler, 256> routes_{};

  // Reader-thread state.
  PacketCipherPtr opener_;
  uint32_t recvSeq_ = 0;
  uint64_t bytesInAtKex_ = 0;
  bool firstKex_ = true;
  bool strictKex_ = false;
  bool peerKexInitSeen_ = false;
  bool ignoreNextKexPacket_ = false;
  Bytes peerKexInit_;
  Negotiated negotiated_;
  const KexAlgorithm* kexAlgorithm_ = nullptr;
  std::unique_ptr<KexMethod> kexMethod_;
  PacketCipherPtr pendingOpener_;
  bool authDone_ = false;
  std::unique_ptr<ConnectionLayer> connection_;

  // Shared state, guarded by mu_, which is never held across a socket operation.
  mutable std::mutex mu_;
  std::condition_variable cv_;        // state changes: gate, queue room, auth queue, closing
  std::condition_variable writerCv_;  // packets to write
  bool kexRunning_ = false;   // from our KEXINIT to the peer's NEWKEYS
  bool kexInitSent_ = false;  // with newKeysSent_: the gate for everything but key exchange
  bool newKeysSent_ = false;
  KexInit ourKexInitFields_;
  Bytes ourKexInit_;
  std::deque<Bytes> deferred_;  // reader-thread sends held while the gate is closed
  size_t deferredCost_ = 0;
  Bytes sessionId_;
  std::optional<std::string> serverSigAlgs_;
  std::deque<Bytes> authQueue_;
  size_t authQueueCost_ = 0;
  std::optional<Error> closed_;
  std::thread::id readerId_;
  bool writerStop_ = false;
  bool writing_ = false;
  uint64_t kexCount_ = 0;
  PacketCipherPtr sealer_;
  uint32_t sendSeq_ = 0;
  Bytes outQueue_;  // sealed packets waiting to be written
  Bytes writeBuf_;  // the batch being written; trades places with outQueue_
  uint64_t bytesOut_ = 0;
  uint64_t bytesOutAtKex_ = 0;

  std::thread writerThread_;
  std::thread readerThread_;
};

}  // namespace vx::ssh
