// The client transport of one connection; see client_transport.hpp.
//
// One reader thread reads every packet and runs every key exchange, so inbound keys change
// exactly between two packets. Outbound, packets are sealed in order under mu_ into a queue
// that one writer at a time drains: a sending thread writes its own packets (and whatever
// joined them) when no write is under way, and the writer thread writes the reader thread's,
// so the reader never waits on a slow peer (which could otherwise be waiting for us to read).
// A gate closes when we send KEXINIT and opens when we send NEWKEYS: other threads wait at
// it, while the reader thread has its own sends held back and sealed right after NEWKEYS.
// Senders also wait while the queue is full.
//
// Every queue between the reader and the socket has a bound. The reader never waits, so a
// peer that keeps asking for answers without reading them (or without finishing a key
// exchange, or while the main flow sits at a console question) ends the connection rather
// than growing our memory.
#include "ssh/client_transport.hpp"

#include "crypto/hash.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/ext_info.hpp"
#include "ssh/key_derivation.hpp"
#include "ssh/public_key.hpp"
#include "ssh/version.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

// Senders other than the reader wait while this much is sealed and not yet written.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// The reader's own answers (UNIMPLEMENTED, key exchange messages) may go beyond that, up to
// here: a legitimate peer reads them long before.
constexpr size_t kMaxReaderQueuedBytes = 2 * kMaxQueuedBytes;
// Queued messages are counted with what each entry costs besides its bytes.
constexpr size_t kEntryOverhead = 64;
// The reader's answers held back while our KEXINIT is out.
constexpr size_t kMaxDeferredCost = 256 * 1024;
// Authentication messages the main flow has not taken yet (it may be at a console question).
constexpr size_t kMaxAuthQueueCost = 1 << 20;
// How long close() lets already-sent packets drain to the socket.
constexpr auto kCloseDrainTime = std::chrono::seconds(2);

enum : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexFirst = 30,
  kMsgKexLast = 49,
  kMsgKexReply = 31,
  kMsgAuthFirst = 50,
  kMsgAuthLast = 79,
  kMsgUserauthSuccess = 52,
  kMsgConnectionFirst = 80,
  kMsgConnectionLast = 127,
};

bool isKexMessage(uint8_t type) {
  return type == kMsgKexInit || type == kMsgNewKeys || (type >= kMsgKexFirst && type <= kMsgKexLast);
}

Error unexpectedMessage(uint8_t got, uint8_t expected) {
  return Error(format("ssh: unexpected message type %d (expected %d)", got, expected));
}

}  // namespace

ClientTransport::ClientTransport(platform::SocketPtr socket, std::string host, HostKeyCheck check,
                                 TransportOptions options)
    : socket_(std::move(socket)),
      reader_(*socket_),
      host_(std::move(host)),
      remoteAddress_(socket_->remoteAddress()),
      hostKeyCheck_(std::move(check)),
      options_(std::move(options)),
      opener_(makePlainPacketCipher()),
      sealer_(makePlainPacketCipher()) {
  buildRoutes();
  // Channel data is handed to its copiers in batches; before the reader may block, the
  // batch so far goes out.
  reader_.setBeforeRead([this] {
    if (connection_) connection_->deliver();
  });
}

void ClientTransport::buildRoutes() {
  routes_.fill(&ClientTransport::rejectUnknown);
  routes_[kMsgDisconnect] = &ClientTransport::handleDisconnect;
  routes_[kMsgIgnore] = &ClientTransport::handleIgnore;
  routes_[kMsgUnimplemented] = &ClientTransport::handleIgnore;
  routes_[kMsgDebug] = &ClientTransport::handleIgnore;
  routes_[kMsgServiceAccept] = &ClientTransport::routeAuthMessage;
  routes_[kMsgExtInfo] = &ClientTransport::handleExtInfo;
  routes_[kMsgKexInit] = &ClientTransport::handleKexInit;
  routes_[kMsgNewKeys] = &ClientTransport::handleNewKeys;
  for (int t = kMsgKexFirst; t <= kMsgKexLast; ++t) routes_[t] = &ClientTransport::handleKexReply;
  for (int t = kMsgAuthFirst; t <= kMsgAuthLast; ++t) routes_[t] = &ClientTransport::routeAuthMessage;
  for (int t = kMsgConnectionFirst; t <= kMsgConnectionLast; ++t)
    routes_[t] = &ClientTransport::routeConnectionMessage;
}

Result<std::unique_ptr<ClientTransport>> ClientTransport::start(platform::SocketPtr socket,
                                                                std::string host,
                                                                HostKeyCheck check,
                                                                TransportOptions options) {
  std::unique_ptr<ClientTransport> t(
      new ClientTransport(std::move(socket), std::move(host), std::move(check), std::move(options)));
  std::string line = std::string(kClientVersion) + "\r\n";
  VX_TRY_VOID(t->socket_->writeAll(asBytes(line)));
  VX_TRY(t->serverVersion_, readServerVersion(t->reader_));
  t->writerThread_ = std::thread(&ClientTransport::writeLoop, t.get());
  {
    std::lock_guard lock(t->mu_);
    VX_TRY_VOID(t->startKexLocked());
  }
  t->readerThread_ = std::thread(&ClientTransport::readLoop, t.get());
  std::optional<Error> failed;
  {
    std::unique_lock lock(t->mu_);
    t->cv_.wait(lock, [&] { return t->kexCount_ > 0 || t->closed_; });
    if (t->kexCount_ == 0) failed = *t->closed_;
  }
  if (failed) {
    t->close();
    return fail(std::move(*failed));
  }
  return t;
}

ClientTransport::~ClientTransport() {
  close();
  // The connection layer's own threads may still call send(); it goes before our state.
  connection_.reset();
}

void ClientTransport::close() {
  {
    std::unique_lock lock(mu_);
    // What was sent before (a channel close, say) goes out first, within a bound.
    cv_.wait_for(lock, kCloseDrainTime,
                 [&] { return closed_ || (outQueue_.empty() && !writing_); });
    if (!closed_) closed_ = Error("ssh: connection closed");
    writerStop_ = true;
  }
  cv_.notify_all();
  writerCv_.notify_all();
  socket_->shutdown();
  auto self = std::this_thread::get_id();
  if (readerThread_.joinable() && readerThread_.get_id() != self) readerThread_.join();
  if (writerThread_.joinable() && writerThread_.get_id() != self) writerThread_.join();
}

void ClientTransport::terminate(Error why) {
  std::optional<Error> reason;
  {
    std::lock_guard lock(mu_);
    if (!closed_) closed_ = std::move(why);
    writerStop_ = true;
    reason = closed_;
  }
  cv_.notify_all();
  writerCv_.notify_all();
  socket_->shutdown();
  if (connection_) connection_->handleClosed(*reason);
}

void ClientTransport::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    writerCv_.wait(lock, [&] { return writerStop_ || (!outQueue_.empty() && !writing_); });
    if (writerStop_) return;
    if (!writeQueuedLocked(lock)) return;
  }
}

bool ClientTransport::writeQueuedLocked(std::unique_lock<std::mutex>& lock) {
  // One writer at a time; whoever writes takes what was queued meanwhile too.
  while (!writing_ && !outQueue_.empty() && !writerStop_) {
    writeBuf_.swap(outQueue_);  // the two buffers trade places: no allocation per batch
    writing_ = true;
    lock.unlock();
    cv_.notify_all();  // room in the queue
    auto r = socket_->writeAll(writeBuf_);
    lock.lock();
    writeBuf_.clear();
    writing_ = false;
    if (!r) {
      if (!closed_) closed_ = std::move(r).error();
      lock.unlock();
      cv_.notify_all();
      socket_->shutdown();  // the reader ends too
      lock.lock();
      return false;
    }
  }
  cv_.notify_all();  // a close waiting for the queue to drain
  return true;
}

// ---- reading and routing

void ClientTransport::readLoop() {
  {
    std::lock_guard lock(mu_);
    readerId_ = std::this_thread::get_id();
  }
  for (;;) {
    uint32_t seq = recvSeq_++;
    auto payload = opener_->open(reader_, seq);
    if (!payload) return terminate(std::move(payload).error());
    if (auto r = dispatch(*payload, seq); !r) return terminate(std::move(r).error());
    if (!firstKex_ && reader_.bytesRead() - bytesInAtKex_ >= options_.rekeyAfterBytes)
      (void)requestKeyExchange();
  }
}

Error ClientTransport::unexpectedDuringKex(uint8_t type) const {
  uint8_t expected = !peerKexInitSeen_ ? kMsgKexInit : pendingOpener_ ? kMsgNewKeys : kMsgKexReply;
  return unexpectedMessage(type, expected);
}

Result<void> ClientTransport::dispatch(ByteView payload, uint32_t seq) {
  uint8_t type = payload[0];
  // Transport messages may take long (a key exchange, a host key question): channel data
  // that came before them goes out first.
  if (type < kMsgConnectionFirst && connection_) connection_->deliver();
  if (type != kMsgDisconnect) {
    if (firstKex_ || peerKexInitSeen_) {
      // While the peer runs an exchange it sends only exchange messages and the generic
      // transport ones other than the service messages; in a strict first exchange,
      // exchange messages alone.
      bool generic = type < kMsgKexInit && type != kMsgServiceRequest && type != kMsgServiceAccept;
      bool allowed = isKexMessage(type) || (generic && !(firstKex_ && strictKex_));
      if (!allowed) return fail(unexpectedDuringKex(type));
    } else if (type == kMsgNewKeys || (type >= kMsgKexFirst && type <= kMsgKexLast)) {
      return fail(unexpectedDuringKex(type));
    }
  }
  return (this->*routes_[type])(payload, seq);
}

Result<void> ClientTransport::handleDisconnect(ByteView payload, uint32_t) {
  Reader r(payload);
  r.byte();
  uint32_t reason = r.uint32();
  std::string_view description = r.text();
  return fail(Error("ssh: disconnect, reason " + std::to_string(reason) + ": " +
                        std::string(description),
                    ErrorKind::Disconnect, reason));
}

Result<void> ClientTransport::handleIgnore(ByteView, uint32_t) { return {}; }

Result<void> ClientTransport::handleExtInfo(ByteView payload, uint32_t seq) {
  // Only ever sent under keys (RFC 8308 section 2.4): in the clear it could be planted.
  if (firstKex_) return fail(unexpectedDuringKex(kMsgExtInfo));
  // During authentication the authentication layer reads it in its place in the dialogue.
  if (!authDone_) return routeAuthMessage(payload, seq);
  VX_TRY(auto sigAlgs, parseServerSigAlgs(payload));
  if (sigAlgs) rememberServerSigAlgs(std::move(*sigAlgs));
  return {};
}

Result<void> ClientTransport::routeAuthMessage(ByteView payload, uint32_t seq) {
  if (authDone_) return rejectUnknown(payload, seq);
  if (payload[0] == kMsgUserauthSuccess) {
    // Made before anything else is read, so the server's first global request or channel
    // message after the success already finds it.
    authDone_ = true;
    connection_ = options_.makeConnection(*this);
  }
  {
    std::lock_guard lock(mu_);
    authQueueCost_ += payload.size() + kEntryOverhead;
    if (authQueueCost_ > kMaxAuthQueueCost) {
      authQueue_.clear();
      authQueueCost_ = 0;
      return fail("ssh: too many authentication messages queued");
    }
    authQueue_.emplace_back(payload.begin(), payload.end());
  }
  cv_.notify_all();
  return {};
}

Result<void> ClientTransport::routeConnectionMessage(ByteView payload, uint32_t seq) {
  if (!connection_) return rejectUnknown(payload, seq);
  return connection_->handleMessage(payload);
}

Result<void> ClientTransport::rejectUnknown(ByteView, uint32_t seq) {
  Writer w;
  w.byte(kMsgUnimplemented).uint32(seq);
  return send(w.take());
}

// ---- key exchange

Result<void> ClientTransport::startKexLocked() {
  if (kexRunning_) return {};
  ourKexInitFields_ = clientKexInit(kexCount_ == 0);
  ourKexInit_ = marshalKexInit(ourKexInitFields_);
  kexRunning_ = true;
  kexInitSent_ = true;
  newKeysSent_ = false;
  return enqueueLocked(ourKexInit_);
}

Result<void> ClientTransport::requestKeyExchange() {
  std::lock_guard lock(mu_);
  if (closed_) return fail(*closed_);
  return startKexLocked();
}

Result<void> ClientTransport::handleKexInit(ByteView payload, uint32_t seq) {
  if (peerKexInitSeen_) return fail(unexpectedDuringKex(kMsgKexInit));
  VX_TRY(KexInit theirs, parseKexInit(payload));
  peerKexInit_.assign(payload.begin(), payload.end());
  peerKexInitSeen_ = true;
  if (firstKex_) {
    strictKex_ = listHas(theirs.kex, kStrictKexServer);
    if (strictKex_ && seq != 0)
      return fail("ssh: strict key exchange: KEXINIT was not the first packet");
  }
  KexInit ours;
  {
    std::lock_guard lock(mu_);
    VX_TRY_VOID(startKexLocked());
    ours = ourKexInitFields_;
  }
  VX_TRY(negotiated_, negotiate(ours, theirs));
  kexAlgorithm_ = findKexAlgorithm(negotiated_.kex);
  if (!kexAlgorithm_) return fail("ssh: unsupported key exchange " + negotiated_.kex);
  // A wrong guess by the server means its first exchange packet is to be dropped.
  ignoreNextKexPacket_ = theirs.firstKexFollows &&
                         (theirs.kex.empty() || theirs.kex.front() != negotiated_.kex ||
                          theirs.hostKey.empty() || theirs.hostKey.front() != negotiated_.hostKey);
  kexMethod_ = kexAlgorithm_->make();
  VX_TRY(Bytes init, kexMethod_->initMessage());
  std::lock_guard lock(mu_);
  return enqueueLocked(init);
}

Result<void> ClientTransport::handleKexReply(ByteView payload, uint32_t) {
  if (!kexMethod_ || pendingOpener_) return fail(unexpectedDuringKex(payload[0]));
  if (ignoreNextKexPacket_) {
    ignoreNextKexPacket_ = false;
    return {};
  }
  VX_TRY(KexReply reply, kexMethod_->handleReply(payload));

  Bytes ourKexInit;
  {
    std::lock_guard lock(mu_);
    ourKexInit = ourKexInit_;
  }
  Writer prefix;
  prefix.string(kClientVersion)
      .string(serverVersion_)
      .string(ourKexInit)
      .string(peerKexInit_)
      .string(reply.hostKey)
      .raw(reply.hashTail);
  crypto::Hash h(kexAlgorithm_->hash);
  h.update(prefix.bytes()).update(reply.sharedSecret);
  Bytes exchangeHash = h.finish();
  Bytes sessionId;
  {
    std::lock_guard lock(mu_);
    if (sessionId_.empty()) sessionId_ = exchangeHash;
    sessionId = sessionId_;
  }

  VX_TRY(PublicKeyPtr hostKey, parsePublicKey(reply.hostKey));
  VX_TRY_VOID(verifyHostSignature(*hostKey, negotiated_.hostKey, exchangeHash, reply.signature));
  if (!hostKeyCheck_) return fail("ssh: no host key check configured");
  VX_TRY_VOID(hostKeyCheck_(host_, remoteAddress_, *hostKey));

  const CipherAlgorithm* outCipher = findCipher(negotiated_.cipherC2S);
  const CipherAlgorithm* inCipher = findCipher(negotiated_.cipherS2C);
  const MacAlgorithm* outMac = negotiated_.macC2S.empty() ? nullptr : findMac(negotiated_.macC2S);
  const MacAlgorithm* inMac = negotiated_.macS2C.empty() ? nullptr : findMac(negotiated_.macS2C);
  ByteView secret(reply.sharedSecret.data(), reply.sharedSecret.size());
  DirectionKeys outKeys = deriveDirectionKeys(kexAlgorithm_->hash, secret, exchangeHash, sessionId,
                                              true, *outCipher, outMac);
  DirectionKeys inKeys = deriveDirectionKeys(kexAlgorithm_->hash, secret, exchangeHash, sessionId,
                                             false, *inCipher, inMac);
  VX_TRY(PacketCipherPtr sealer, makePacketCipher(*outCipher, outMac, outKeys));
  VX_TRY(pendingOpener_, makePacketCipher(*inCipher, inMac, inKeys));
  kexMethod_.reset();

  {
    std::lock_guard lock(mu_);
    const uint8_t newKeys[] = {kMsgNewKeys};
    VX_TRY_VOID(enqueueLocked(newKeys));
    sealer_ = std::move(sealer);
    if (strictKex_) sendSeq_ = 0;
    newKeysSent_ = true;
    bytesOutAtKex_ = bytesOut_;
    while (!deferred_.empty()) {
      VX_TRY_VOID(enqueueLocked(deferred_.front()));
      deferred_.pop_front();
    }
    deferredCost_ = 0;
  }
  cv_.notify_all();
  return {};
}

Result<void> ClientTransport::handleNewKeys(ByteView, uint32_t) {
  if (!pendingOpener_) return fail(unexpectedDuringKex(kMsgNewKeys));
  opener_ = std::move(pendingOpener_);
  if (strictKex_) recvSeq_ = 0;
  bytesInAtKex_ = reader_.bytesRead();
  peerKexInitSeen_ = false;
  firstKex_ = false;
  {
    std::lock_guard lock(mu_);
    kexRunning_ = false;
    kexInitSent_ = false;
    ++kexCount_;
    // The limit may have been passed while this exchange ran: start the next one now
    // rather than at some later send that may never come.
    if (bytesOut_ - bytesOutAtKex_ >= options_.rekeyAfterBytes) VX_TRY_VOID(startKexLocked());
  }
  cv_.notify_all();
  return {};
}

// ---- sending

Result<void> ClientTransport::enqueueLocked(ByteView head, ByteView body, bool wakeWriter) {
  if (closed_) return fail(*closed_);
  // Only the reader's answers get this far: everyone else waited below kMaxQueuedBytes.
  if (outQueue_.size() >= kMaxReaderQueuedBytes) return fail(sendQueueFullError());
  size_t before = outQueue_.size();
  sealer_->seal(head, body, sendSeq_++, outQueue_);
  bytesOut_ += outQueue_.size() - before;
  if (wakeWriter && !writing_) writerCv_.notify_one();
  return {};
}

Result<void> ClientTransport::send(Bytes payload) {
  // Authentication messages may carry a password or keyboard-interactive answers: they are
  // wiped on every way out, a send that fails included.
  struct WipeAuthMessage {
    Bytes& p;
    ~WipeAuthMessage() {
      if (!p.empty() && p[0] >= kMsgAuthFirst && p[0] <= kMsgAuthLast) secureWipe(p.data(), p.size());
    }
  } wipe{payload};
  std::unique_lock lock(mu_);
  bool onReader = std::this_thread::get_id() == readerId_;
  for (;;) {
    if (closed_) return fail(*closed_);
    if (sendGateClosedLocked()) {
      if (onReader) {
        deferredCost_ += payload.size() + kEntryOverhead;
        if (deferredCost_ > kMaxDeferredCost)
          return fail("ssh: too many messages during key exchange");
        deferred_.push_back(std::move(payload));
        return {};
      }
    } else if (onReader || outQueue_.size() < kMaxQueuedBytes) {
      break;
    }
    cv_.wait(lock);
  }
  // Other threads write what they queue themselves when no write is under way, which spares
  // the writer thread a wake-up per packet; the reader thread must never wait on the socket
  // and leaves its packets to the writer thread.
  auto r = enqueueLocked(payload, onReader);
  if (r && outgoingRekeyDueLocked())
    r = startKexLocked();
  if (r && !onReader && !writeQueuedLocked(lock)) return fail(*closed_);
  return r;
}

Result<void> ClientTransport::sendParts(std::span<const PayloadParts> payloads) {
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == readerId_) {
    // The reader thread never waits: its sends go one at a time, held back during a key
    // exchange.
    lock.unlock();
    return Transport::sendParts(payloads);
  }
  for (const PayloadParts& p : payloads) {
    for (;;) {
      if (closed_) return fail(*closed_);
      if (!sendGateClosedLocked() && outQueue_.size() < kMaxQueuedBytes) break;
      // What this call queued so far goes out before it waits: the gate opens only once the
      // peer has our KEXINIT, which may sit in the queue behind it.
      if (!outQueue_.empty() && !writing_) {
        if (!writeQueuedLocked(lock)) return fail(*closed_);
        continue;
      }
      cv_.wait(lock);
    }
    VX_TRY_VOID(enqueueLocked(p.head, p.body, false));
    if (outgoingRekeyDueLocked())
      VX_TRY_VOID(startKexLocked());
  }
  // One socket write for the lot, unless another writer takes it along.
  if (!writeQueuedLocked(lock)) return fail(*closed_);
  return {};
}

// ---- accessors

ByteView ClientTransport::sessionId() const {
  std::lock_guard lock(mu_);
  return sessionId_;
}

std::optional<std::string> ClientTransport::serverSigAlgs() const {
  std::lock_guard lock(mu_);
  return serverSigAlgs_;
}

void ClientTransport::rememberServerSigAlgs(std::string value) {
  std::lock_guard lock(mu_);
  serverSigAlgs_ = std::move(value);
}

Result<Bytes> ClientTransport::receiveAuthMessage() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !authQueue_.empty() || closed_; });
  if (!authQueue_.empty()) {
    Bytes msg = std::move(authQueue_.front());
    authQueue_.pop_front();
    authQueueCost_ -= msg.size() + kEntryOverhead;
    return msg;
  }
  return fail(*closed_);
}

ConnectionLayer* ClientTransport::connection() { return connection_.get(); }

uint64_t ClientTransport::completedKeyExchanges() const {
  std::lock_guard lock(mu_);
  return kexCount_;
}

}  // namespace vx::ssh
