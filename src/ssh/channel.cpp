// One channel's state, windows, buffers, requests and closing; see channel.hpp.
#include "ssh/channel.hpp"

#include <algorithm>
#include <limits>

#include "ssh/wire.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace vx::ssh {

// Maps the open-failure reason codes of RFC 4254 section 5.1 to their names and shows any other
// code as a number, so reason 2 with message "no route" gives "ssh: rejected: connect failed (no
// route)".
std::string openFailureText(uint32_t reason, std::string_view message) {
  std::string name;
  switch (reason) {
    case 1: name = "administratively prohibited"; break;
    case 2: name = "connect failed"; break;
    case 3: name = "unknown channel type"; break;
    case 4: name = "resource shortage"; break;
    default: name = format("unknown reason %u", reason); break;
  }
  return "ssh: rejected: " + name + " (" + std::string(message) + ")";
}

// Names the message by its first byte and shows at most 64 bytes of the rest in hex. A 100-byte
// CHANNEL_DATA payload yields "SSH_MSG_CHANNEL_DATA (99 bytes)", then 128 hex digits and "...". A
// type missing from the table reads "message N".
std::string describeMessage(ByteView payload) {
  static constexpr struct {
    uint8_t type;
    const char* name;
  } kNames[] = {
      {kMsgGlobalRequest, "SSH_MSG_GLOBAL_REQUEST"},
      {kMsgRequestSuccess, "SSH_MSG_REQUEST_SUCCESS"},
      {kMsgRequestFailure, "SSH_MSG_REQUEST_FAILURE"},
      {kMsgChannelOpen, "SSH_MSG_CHANNEL_OPEN"},
      {kMsgChannelOpenConfirmation, "SSH_MSG_CHANNEL_OPEN_CONFIRMATION"},
      {kMsgChannelOpenFailure, "SSH_MSG_CHANNEL_OPEN_FAILURE"},
      {kMsgChannelWindowAdjust, "SSH_MSG_CHANNEL_WINDOW_ADJUST"},
      {kMsgChannelData, "SSH_MSG_CHANNEL_DATA"},
      {kMsgChannelExtendedData, "SSH_MSG_CHANNEL_EXTENDED_DATA"},
      {kMsgChannelEof, "SSH_MSG_CHANNEL_EOF"},
      {kMsgChannelClose, "SSH_MSG_CHANNEL_CLOSE"},
      {kMsgChannelRequest, "SSH_MSG_CHANNEL_REQUEST"},
      {kMsgChannelSuccess, "SSH_MSG_CHANNEL_SUCCESS"},
      {kMsgChannelFailure, "SSH_MSG_CHANNEL_FAILURE"},
  };
  // Checked first because payload[0] and subspan(1) below need at least one byte.
  if (payload.empty()) return "empty message";
  std::string name = format("message %u", payload[0]);
  for (const auto& n : kNames)
    if (n.type == payload[0]) name = n.name;
  // Enough of the body to recognise the message without flooding the error line.
  constexpr size_t kShown = 64;
  ByteView body = payload.subspan(1);
  std::string shown = hex::encode(body.first(std::min(body.size(), kShown)));
  if (body.size() > kShown) shown += "...";
  return format("%s (%u bytes) %s", name.c_str(), static_cast<unsigned>(body.size()),
                shown.c_str());
}

Channel::Channel(Transport& transport, uint32_t localId, Defer defer)
    : transport_(transport), localId_(localId), defer_(std::move(defer)) {}

// --- reader thread ------------------------------------------------------------------------

void Channel::handleOpenConfirmation(uint32_t remoteId, uint32_t window, uint32_t maxPacket) {
  std::lock_guard lock(mu_);
  remoteId_ = remoteId;
  remoteWindow_ = window;
  remoteMaxPacket_ = maxPacket;
  openState_ = OpenState::Open;
  // Every waiter on cv_ rechecks; waitOpen returns once the state has left Opening. The id, window
  // and packet size were set under the same lock, so it sees them all.
  cv_.notify_all();
}

void Channel::handleOpenFailure(Error why) {
  std::lock_guard lock(mu_);
  openError_ = std::move(why);
  openState_ = OpenState::Refused;
  // A refused channel counts as closed. Ending the streams makes take() return false and wakes any
  // writer or requester that waits.
  closed_ = true;
  endStreamsLocked();
}

// remoteWindow_ is 64 bits wide, so the sum below cannot wrap before it is clamped: 4294967000
// plus 1000 becomes 4294967295.
Result<void> Channel::handleWindowAdjust(uint32_t bytes) {
  std::lock_guard lock(mu_);
  // A window never exceeds 2^32 - 1 bytes (RFC 4254 section 5.2); a server that adds beyond
  // that gets the largest window instead of an error.
  remoteWindow_ = std::min<uint64_t>(remoteWindow_ + bytes, std::numeric_limits<uint32_t>::max());
  // Only a writer blocked in write() waits on windowCv_, so the notify is skipped when none does.
  if (writerWaiting_) windowCv_.notify_one();
  return {};
}

// Called with mu_ held. Every byte the server sends must fit the window we granted, even a byte
// that is dropped later: with 2 MiB granted and 1.5 MiB used, a 600 KiB packet fails as a
// violation.
Result<void> Channel::acceptIncoming(size_t n) {
  if (n > localWindow_) return fail("ssh: remote side wrote too much");
  localWindow_ -= static_cast<uint32_t>(n);
  return {};
}

// Fills the last chunk up to kIncomingChunk before starting another, and reuses an emptied chunk
// from spareChunks_ when there is one. With 120 KiB in the last chunk, 10 KiB of data puts 4 KiB
// there and 6 KiB in a new chunk, and undelivered grows by 10 KiB.
bool Channel::appendIncoming(Incoming& in, ByteView data) {
  while (!data.empty()) {
    if (in.chunks.empty() || in.chunks.back().size() == kIncomingChunk) {
      Bytes chunk;
      if (!spareChunks_.empty()) {
        chunk = std::move(spareChunks_.back());
        spareChunks_.pop_back();
      }
      // Gives a fresh chunk a capacity of exactly kIncomingChunk, which take() checks before it
      // keeps a buffer for reuse.
      chunk.reserve(kIncomingChunk);
      in.chunks.push_back(std::move(chunk));
    }
    Bytes& last = in.chunks.back();
    size_t n = std::min(data.size(), kIncomingChunk - last.size());
    last.insert(last.end(), data.begin(), data.begin() + n);
    data = data.subspan(n);
    in.undelivered += n;
  }
  // copierToWakeLocked runs only once a batch has gathered. It restarts the count even when no
  // copier waits, so the next wake-up needs another kDeliveryBatch bytes or a call to deliver().
  return in.undelivered >= kDeliveryBatch && copierToWakeLocked(in);
}

bool Channel::copierToWakeLocked(Incoming& in) {
  in.undelivered = 0;
  return in.waiting;
}

Result<void> Channel::handleData(ByteView data) { return handleIncoming(data_, data); }

Result<void> Channel::handleIncoming(Incoming& in, ByteView data) {
  std::unique_lock lock(mu_);
  // The window is charged before the ended check, so data that arrives after EOF or abandon() must
  // still fit the window even though it is dropped.
  VX_TRY_VOID(acceptIncoming(data.size()));
  if (in.ended || data.empty()) return {};  // after EOF or our giving up: dropped
  if (in.direct) {
    // The sink runs without mu_, so a slow local write does not hold up users' calls on the
    // channel.
    lock.unlock();
    writeDirect(in, data);
    return {};
  }
  if (appendIncoming(in, data)) {
    // The copier is woken only after mu_ is released, because it must take mu_ to leave its wait.
    lock.unlock();
    in.cv.notify_one();
  }
  return {};
}

void Channel::writeDirect(Incoming& in, ByteView data) {
  bool failedNow;
  {
    // directMu_ is taken before mu_, in the same order as writeDirectly. It is held across the
    // sink call, so waitDirectWrites returns only once this write is done.
    std::lock_guard writing(directMu_);
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = in.ended;  // abandon() may have ended the stream since it was checked
    }
    failedNow = !ended && directWriteFailsLocked(in, data);
  }
  // The window and CLOSE work runs after directMu_ is released. The byte count goes back to the
  // window even when the write was skipped or failed.
  settleDirect(data.size(), failedNow);
}

bool Channel::directWriteFailsLocked(Incoming& in, ByteView data) {
  // After the first failure the sink is never called again and later data counts as dropped. Only
  // the call that saw the sink return false gets true, so CLOSE is queued once.
  if (in.directFailed || in.direct(data)) return false;
  in.directFailed = true;
  return true;
}

void Channel::settleDirect(size_t n, bool failedNow) {
  std::optional<Bytes> adjust;
  uint32_t remote;
  bool open;
  {
    std::lock_guard lock(mu_);
    // Written (or dropped after a failure): the server may send that much more. Draining
    // after a failure keeps the server from stalling until the channel is closed.
    adjust = windowAdjustLocked(n);
    remote = remoteId_;
    // A refused or already closed channel gets no CLOSE from here.
    open = openState_ == OpenState::Open && !closed_;
  }
  if (adjust) deferPacket(std::move(*adjust));
  if (failedNow && open) {
    // Output can no longer be written: closing the channel ends the remote program rather
    // than letting it run on for nobody.
    Writer w;
    w.byte(kMsgChannelClose).uint32(remote);
    deferPacket(w.take(), true);
  }
}

// Called with mu_ held. The threshold is kChannelWindow / 2, which is 1 MiB: a release of 600 KiB
// and then one of 500 KiB give a single adjust of 1100 KiB, and localWindow_ grows by the same
// amount. Once closed_ is set the count keeps growing, but nothing is sent.
std::optional<Bytes> Channel::windowAdjustLocked(size_t n) {
  unacknowledged_ += n;
  // Giving the window back in large steps keeps adjust messages rare; with half the window
  // still open the server never waits for one on a fast link.
  if (unacknowledged_ < kChannelWindow / 2 || closed_) return std::nullopt;
  uint32_t amount = static_cast<uint32_t>(unacknowledged_);
  unacknowledged_ = 0;
  localWindow_ += amount;
  Writer w;
  w.byte(kMsgChannelWindowAdjust).uint32(remoteId_).uint32(amount);
  return w.take();
}

void Channel::deliver() {
  bool wake[2] = {false, false};
  Incoming* ins[2] = {&data_, &stderr_};
  {
    std::lock_guard lock(mu_);
    // Only streams with undelivered bytes are checked, and copierToWakeLocked reports a wake only
    // when that stream's copier waits in take().
    for (int i = 0; i < 2; ++i)
      if (ins[i]->undelivered != 0) wake[i] = copierToWakeLocked(*ins[i]);
  }
  // Woken after the unlock, so a copier does not wake only to wait for the lock.
  for (int i = 0; i < 2; ++i)
    if (wake[i]) ins[i]->cv.notify_one();
}

Result<void> Channel::handleExtendedData(uint32_t type, ByteView data) {
  // Type 1 is stderr (RFC 4254 section 5.2) and is buffered like data. Other types are charged to
  // the window and at once counted as consumed.
  if (type == 1) return handleIncoming(stderr_, data);
  std::unique_lock lock(mu_);
  VX_TRY_VOID(acceptIncoming(data.size()));
  // Extended data of other types is dropped, but its bytes still count against the window.
  auto adjust = windowAdjustLocked(data.size());
  lock.unlock();
  if (adjust) deferPacket(std::move(*adjust));
  return {};
}

void Channel::handleEof() {
  std::lock_guard lock(mu_);
  // EOF ends both incoming streams: copiers drain what is queued and then get false from take().
  // Our own sending direction is unaffected.
  endStreamsLocked();
}

void Channel::handleClose() {
  uint32_t remote;
  {
    std::lock_guard lock(mu_);
    // closeReceived_ lets close() tell the server's CLOSE apart from the other ways a channel
    // ends.
    closeReceived_ = true;
    closed_ = true;
    endStreamsLocked();
    remote = remoteId_;
  }
  Writer w;
  w.byte(kMsgChannelClose).uint32(remote);
  // Deferred because the reader thread never sends. If our CLOSE went out first, sendPacket
  // refuses this one.
  deferPacket(w.take(), true);
}

void Channel::handleRequest(std::string_view type, bool wantReply, ByteView payload) {
  // With no handler, a request that wants a reply is refused. A handler's None sends nothing from
  // here; only a Failure to a request that wants a reply produces CHANNEL_FAILURE, and not once
  // the channel is closed.
  RequestAnswer answer = wantReply ? RequestAnswer::Failure : RequestAnswer::None;
  if (onRequest_) answer = onRequest_(type, wantReply, payload);
  if (!wantReply || answer != RequestAnswer::Failure) return;
  uint32_t remote;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    remote = remoteId_;
  }
  Writer w;
  w.byte(kMsgChannelFailure).uint32(remote);
  deferPacket(w.take());
}

void Channel::handleReply(bool success) {
  std::lock_guard lock(mu_);
  if (reply_ != Reply::Waiting) return;  // an answer nobody asked for
  // cv_ wakes the thread waiting in request(), which reads reply_ and resets it.
  reply_ = success ? Reply::Success : Reply::Failure;
  cv_.notify_all();
}

void Channel::handleUnexpected(ByteView payload) {
  std::lock_guard lock(mu_);
  // An out-of-place message becomes an error only while a request waits; otherwise it is ignored
  // here. The description stays in unexpected_ for request() to report.
  if (reply_ != Reply::Waiting) return;
  reply_ = Reply::Unexpected;
  unexpected_ = describeMessage(payload);
  cv_.notify_all();
}

void Channel::handleConnectionLost(const Error& why) { endWith(why, false); }

void Channel::handleViolation(const Error& why) { endWith(why, true); }

void Channel::endWith(const Error& why, bool violation) {
  uint32_t remote;
  bool wasOpen;
  {
    std::lock_guard lock(mu_);
    // Only the first violation on a channel not yet closed is recorded. An opening channel becomes
    // Refused with why, so waitOpen fails with it.
    if (violation && !failure_ && !closed_) failure_ = why;
    if (openState_ == OpenState::Opening) {
      openError_ = why;
      openState_ = OpenState::Refused;
    }
    wasOpen = openState_ == OpenState::Open && !closed_;
    closed_ = true;
    endStreamsLocked();
    remote = remoteId_;
  }
  // CLOSE is queued only for a violation on a channel that was open; a lost connection queues
  // nothing.
  if (violation && wasOpen) {
    Writer w;
    w.byte(kMsgChannelClose).uint32(remote);
    deferPacket(w.take(), true);
  }
}

// --- channel users ------------------------------------------------------------------------

Result<void> Channel::waitOpen() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return openState_ != OpenState::Opening; });
  // Both handleOpenFailure and endWith set openError_ before Refused, so the optional holds a
  // value here.
  if (openState_ == OpenState::Refused) return fail(*openError_);
  return {};
}

Result<void> Channel::write(ByteView data) {
  std::lock_guard writing(writeMu_);
  while (!data.empty()) {
    size_t granted, chunk;
    uint32_t remote;
    {
      std::unique_lock lock(mu_);
      // It waits only when the window is exhausted, so any nonzero window sends at once. sendEof
      // or the channel's end wakes the wait, and the write then fails.
      if (remoteWindow_ == 0 && !closed_ && !eofSent_) {
        writerWaiting_ = true;
        windowCv_.wait(lock, [&] { return remoteWindow_ > 0 || closed_ || eofSent_; });
        writerWaiting_ = false;
      }
      if (closed_ || eofSent_) return fail(eofError());
      // As much as the window allows goes out at once, in packets of the allowed size.
      chunk = std::min<size_t>(std::max<uint32_t>(1, remoteMaxPacket_), kMaxDataChunk);
      // With remoteMaxPacket_ 16384, a window of 100000 and 200000 bytes to write, chunk is 16384
      // and granted is min(200000, 100000, 131072) = 100000. That goes out as 7 packets, six of
      // 16384 and one of 1696, and the loop then waits for more window.
      granted = static_cast<size_t>(
          std::min<uint64_t>({data.size(), remoteWindow_, uint64_t(chunk) * kMaxBatchPackets}));
      // The window is taken under mu_ before sending, so an adjust that arrives meanwhile adds to
      // what remains.
      remoteWindow_ -= granted;
      remote = remoteId_;
    }
    // The packets' heads side by side in one small buffer; each packet's data stays where
    // the caller has it until the transport seals it.
    size_t packets = (granted + chunk - 1) / chunk;
    // Each head is kDataHeadSize bytes, so head i starts at i * 9 in headView. heads lives until
    // this iteration ends, after sendParts has returned.
    Writer heads;
    for (size_t i = 0; i < packets; ++i) {
      size_t n = std::min(chunk, granted - i * chunk);
      heads.byte(kMsgChannelData).uint32(remote).uint32(static_cast<uint32_t>(n));
    }
    ByteView headView = heads.bytes();
    parts_.clear();
    for (size_t i = 0; i < packets; ++i) {
      size_t n = std::min(chunk, granted - i * chunk);
      parts_.push_back({headView.subspan(i * kDataHeadSize, kDataHeadSize),
                        data.subspan(i * chunk, n)});
    }
    VX_TRY_VOID(sendParts(parts_));
    data = data.subspan(granted);
  }
  return {};
}

// A second call succeeds without sending, and a closed channel fails. The windowCv_ notify makes a
// writer blocked in write() return the EOF error instead of waiting.
Result<void> Channel::sendEof() {
  uint32_t remote;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(eofError());
    if (eofSent_) return {};
    eofSent_ = true;
    remote = remoteId_;
    windowCv_.notify_all();
  }
  Writer w;
  w.byte(kMsgChannelEof).uint32(remote);
  return sendPacket(w.take());
}

Result<bool> Channel::request(std::string_view type, bool wantReply, ByteView payload) {
  auto build = [&](uint32_t remote) {
    Writer w;
    w.byte(kMsgChannelRequest).uint32(remote).string(type).boolean(wantReply).raw(payload);
    return w.take();
  };
  // Nothing waits here, so requestMu_ is not taken and the result is always false.
  if (!wantReply) {
    uint32_t remote;
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(eofError());
      remote = remoteId_;
    }
    VX_TRY_VOID(sendPacket(build(remote)));
    return false;
  }

  // requestMu_ is needed because reply_ holds only one pending answer.
  std::lock_guard oneAtATime(requestMu_);
  uint32_t remote;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(eofError());
    reply_ = Reply::Waiting;  // before sending: the answer may come at once
    remote = remoteId_;
  }
  if (auto sent = sendPacket(build(remote)); !sent) {
    std::lock_guard lock(mu_);
    // Reset, so that handleReply ignores an answer that arrives late.
    reply_ = Reply::None;
    return fail(sent.error());
  }
  std::unique_lock lock(mu_);
  // closed_ also ends the wait; then the default case reports EOF.
  cv_.wait(lock, [&] { return reply_ != Reply::Waiting || closed_; });
  Reply got = reply_;
  reply_ = Reply::None;
  switch (got) {
    case Reply::Success: return true;
    case Reply::Failure: return false;
    case Reply::Unexpected:
      return fail("ssh: unexpected response to channel request: " + unexpected_);
    default: return fail(eofError());
  }
}

bool Channel::take(Stream stream, Bytes& into) {
  std::unique_lock lock(mu_);
  // The returned buffer is kept only if its capacity is exactly kIncomingChunk and fewer than
  // kSpareChunks are held; otherwise the assignment below frees it.
  if (into.capacity() == kIncomingChunk && spareChunks_.size() < kSpareChunks) {
    into.clear();
    spareChunks_.push_back(std::move(into));
  }
  into = Bytes();
  Incoming& in = incoming(stream);
  if (in.chunks.empty() && !in.ended) {
    in.waiting = true;
    in.cv.wait(lock, [&] { return !in.chunks.empty() || in.ended; });
    in.waiting = false;
  }
  // An ended stream still yields its queued chunks. False comes only when the stream is both ended
  // and empty.
  if (in.chunks.empty()) return false;
  into = std::move(in.chunks.front());
  in.chunks.pop_front();
  if (in.chunks.empty()) in.undelivered = 0;  // all of it is with the copier now
  return true;
}

// Runs in a user thread, so unlike the reader-thread methods it sends the adjust itself rather
// than deferring it.
void Channel::release(size_t n) {
  std::optional<Bytes> adjust;
  {
    std::lock_guard lock(mu_);
    adjust = windowAdjustLocked(n);
  }
  // A failure here means the channel or connection is gone.
  if (adjust) (void)sendPacket(std::move(*adjust));
}

void Channel::writeDirectly(Stream stream, DirectSink sink) {
  Incoming& in = incoming(stream);
  // Held throughout, so the reader's next direct write waits until what was queued before
  // is out: the bytes stay in order.
  std::lock_guard writing(directMu_);
  std::deque<Bytes> queued;
  {
    std::lock_guard lock(mu_);
    in.direct = std::move(sink);
    // Chunks queued before the sink was set are moved out and written here in arrival order.
    queued.swap(in.chunks);
    in.undelivered = 0;
  }
  size_t n = 0;
  bool failedNow = false;
  for (const Bytes& chunk : queued) {
    // The call comes first in the ||, so every chunk reaches directWriteFailsLocked; the flag
    // stays true if any chunk was the sink's first failure.
    failedNow = directWriteFailsLocked(in, chunk) || failedNow;
    n += chunk.size();
  }
  // n counts every queued byte, written or dropped, so all of it goes back to the window.
  settleDirect(n, failedNow);
}

// Taking and releasing directMu_ is the whole wait: it returns once any write in progress has
// finished.
void Channel::waitDirectWrites() { std::lock_guard writing(directMu_); }

void Channel::close() {
  uint32_t remote;
  {
    std::lock_guard lock(mu_);
    // An opening or refused channel sends nothing.
    if (openState_ != OpenState::Open) return;
    if (closed_ && !closeReceived_) return;  // connection gone, or CLOSE already queued
    remote = remoteId_;
  }
  // Sent as a CLOSE, so sendPacket refuses every later packet for this channel, a second CLOSE
  // included.
  Writer w;
  w.byte(kMsgChannelClose).uint32(remote);
  (void)sendPacket(w.take(), true);
}

void Channel::waitClosed() {
  std::unique_lock lock(mu_);
  // Every path that sets closed_ also calls endStreamsLocked, which notifies cv_.
  cv_.wait(lock, [&] { return closed_; });
}

void Channel::abandon() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    endStreamsLocked();
  }
  // A sink write already running finishes first, and a later writeDirect sees ended and skips the
  // sink. The owner may then drop the sink's state.
  waitDirectWrites();
}

bool Channel::opening() const {
  std::lock_guard lock(mu_);
  return openState_ == OpenState::Opening;
}

bool Channel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Channel::closeReceived() const {
  std::lock_guard lock(mu_);
  return closeReceived_;
}

std::optional<Error> Channel::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// --- helpers ------------------------------------------------------------------------------

void Channel::endStreamsLocked() {
  // All four condition variables are notified, because copiers, the writer, waitOpen, request and
  // waitClosed each wait on one and recheck their own conditions.
  data_.ended = true;
  stderr_.ended = true;
  data_.cv.notify_all();
  stderr_.cv.notify_all();
  cv_.notify_all();
  windowCv_.notify_all();
}

Result<void> Channel::sendPacket(Bytes payload, bool isClose) {
  std::lock_guard lock(sendMu_);
  // Once a CLOSE has passed here, every later send fails with the EOF error, deferred adjusts and
  // a second CLOSE included.
  if (closeSent_) return fail(eofError());
  if (isClose) closeSent_ = true;
  return transport_.send(std::move(payload));
}

Result<void> Channel::sendParts(std::span<const PayloadParts> payloads) {
  std::lock_guard lock(sendMu_);
  if (closeSent_) return fail(eofError());
  return transport_.sendParts(payloads);
}

// shared_from_this needs the channel to be owned by a std::shared_ptr. The captured pointer keeps
// the channel alive until the sender thread runs the send.
void Channel::deferPacket(Bytes payload, bool isClose) {
  // The queued send keeps the channel alive: the table may have dropped it by then.
  defer_([self = shared_from_this(), p = std::move(payload), isClose]() mutable {
    (void)self->sendPacket(std::move(p), isClose);
  });
}

}  // namespace vx::ssh
