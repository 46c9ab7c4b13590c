// One channel of the connection protocol (RFC 4254 section 5): its state, both flow-control
// windows, the buffers of incoming data and extended data, requests that want a reply, EOF and
// CLOSE.
//
// Threads: the connection's reader thread calls the handle* methods; they never block and
// never send (sending from the reader thread could wait on a key exchange that only the reader
// thread itself can finish), so anything they must send goes through `defer`, which the
// connection runs on a sender thread of its own. Every other method is for the channel's users
// (main flow, copiers, forwarder) and may block.
//
// Ordering on the wire: every packet for this channel passes through sendPacket, which holds
// the channel's send lock and refuses to send once our CLOSE went out, so nothing follows it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/transport.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

// Message numbers of the connection protocol (RFC 4254 section 9).
enum : uint8_t {
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Our window and packet size for every channel we open.
inline constexpr uint32_t kChannelWindow = 2 * 1024 * 1024;
inline constexpr uint32_t kChannelMaxPacket = 32 * 1024;
// The largest data chunk we put in one packet, whatever the server allows: keeps every
// packet within what any transport accepts (RFC 4253 section 6.1).
inline constexpr uint32_t kMaxDataChunk = 32 * 1024;
// Incoming data wakes its copier once this much has gathered, or when the connection's reader
// has nothing more to hand on (deliver()): one wake-up and one local write per batch, not per
// packet.
inline constexpr size_t kDeliveryBatch = 128 * 1024;
// Incoming data is held in chunks of this size; a copier takes and writes one at a time.
// Below glibc's threshold for mapping an allocation of its own, so that chunks come from
// and go back to the heap.
inline constexpr size_t kIncomingChunk = 124 * 1024;
// Emptied chunks kept for reuse: enough for a copier that keeps up; what a slow copier made
// the channel hold beyond that is freed once written.
inline constexpr size_t kSpareChunks = 3;
// The most data packets one write hands to the transport at once (one socket write).
inline constexpr size_t kMaxBatchPackets = 8;
// byte SSH_MSG_CHANNEL_DATA, uint32 recipient channel, uint32 data length.
inline constexpr size_t kDataHeadSize = 9;

// "ssh: rejected: %s (%s)" with the reason's name.
std::string openFailureText(uint32_t reason, std::string_view message);
// A readable form of a message that arrived where it did not belong.
std::string describeMessage(ByteView payload);

// What the owner of a channel does with a request from the server.
enum class RequestAnswer { None, Failure };
using RequestHandler =
    std::function<RequestAnswer(std::string_view type, bool wantReply, ByteView payload)>;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  enum class Stream { Data, Stderr };
  using Defer = std::function<void(std::function<void()>)>;

  Channel(Transport& transport, uint32_t localId, Defer defer);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint32_t localId() const { return localId_; }
  // Installed before the open is sent; runs on the reader thread.
  void setRequestHandler(RequestHandler h) { onRequest_ = std::move(h); }

  // --- reader thread. A failure is a protocol violation by the server; the caller ends the
  // channel with it.
  void handleOpenConfirmation(uint32_t remoteId, uint32_t window, uint32_t maxPacket);
  void handleOpenFailure(Error why);
  Result<void> handleWindowAdjust(uint32_t bytes);
  Result<void> handleData(ByteView data);
  Result<void> handleExtendedData(uint32_t type, ByteView data);
  // Wakes the copiers for data that arrived since their last wake-up; called before the
  // reader may block, so no data waits for more to come.
  void deliver();
  void handleEof();
  // The server closed the channel; our CLOSE answers it (deferred) unless it went out already.
  void handleClose();
  void handleRequest(std::string_view type, bool wantReply, ByteView payload);
  void handleReply(bool success);
  // A message that has no place in the channel's current state.
  void handleUnexpected(ByteView payload);
  // The connection is gone: the channel ends at once (an opening one fails with `why`).
  void handleConnectionLost(const Error& why);
  // The server broke the protocol on this channel: it ends at once, our CLOSE goes out
  // (deferred), and failure() reports `why`.
  void handleViolation(const Error& why);

  // --- channel users
  // A stream whose sink never waits for another process (a regular file, the null device)
  // is written by the connection's reader as each packet arrives, straight from where it was
  // decrypted: no queue, no copy, no hand-over to a copier. The sink returns false once it
  // has failed; the stream's data is then dropped (still given back to the window) and our
  // CLOSE goes out. Set at the start: what arrived before it (queued for a copier) is
  // written first, in the caller's thread, and then the sink runs on the reader thread.
  using DirectSink = std::function<bool(ByteView)>;
  void writeDirectly(Stream stream, DirectSink sink);
  // Returns once no direct write runs; after the streams have ended, none starts again. The
  // owner of a sink calls this before the sink's state goes away.
  void waitDirectWrites();
  // Waits for the server's answer to our open.
  Result<void> waitOpen();
  // Writes to the data stream within the server's window and packet size; blocks while the
  // window is used up. A closed channel fails with "EOF".
  Result<void> write(ByteView data);
  Result<void> sendEof();
  // Sends a request. With wantReply it waits for the answer (true: success, false: failure)
  // and requests of one channel go one at a time; "EOF" when the channel closes first.
  Result<bool> request(std::string_view type, bool wantReply, ByteView payload);
  // Takes the oldest piece of what has arrived on a stream (at most kIncomingChunk bytes)
  // into `into`; blocks until there is data. The buffer `into` held before goes back to the
  // channel for reuse. False when the stream has ended and is drained.
  bool take(Stream stream, Bytes& into);
  // The caller has consumed n bytes from take(): our window opens again in large steps.
  void release(size_t n);
  // Sends our CLOSE unless it went out already or the channel is gone.
  void close();
  // Blocks until the channel is closed (server's CLOSE, the connection's end, or a failure).
  void waitClosed();
  // Ends both incoming streams now, so that the copiers finish (used when giving up).
  void abandon();

  bool opening() const;
  bool closed() const;
  bool closeReceived() const;
  // The protocol violation that ended the channel, if any.
  std::optional<Error> failure() const;

 private:
  enum class Reply { None, Waiting, Success, Failure, Unexpected };
  // Incoming data lives in chunks of kIncomingChunk bytes: what is held grows and shrinks
  // with what is in flight, in steps of one chunk, and no buffer is ever copied to grow.
  struct Incoming {
    std::deque<Bytes> chunks;  // in arrival order; only the last one may still have room
    size_t undelivered = 0;    // bytes appended since the copier was last woken
    bool ended = false;
    bool waiting = false;        // its copier waits in take()
    std::condition_variable cv;  // its copier's own, so data wakes no one else
    DirectSink direct;           // set: written by the reader, never queued
    bool directFailed = false;   // the sink failed: data is dropped; guarded by directMu_
  };

  Result<void> sendPacket(Bytes payload, bool isClose = false);
  Result<void> sendParts(std::span<const PayloadParts> payloads);
  Result<void> acceptIncoming(size_t n);
  Result<void> handleIncoming(Incoming& in, ByteView data);
  // Reader thread: hands data to a direct sink, then gives the window back.
  void writeDirect(Incoming& in, ByteView data);
  // Under directMu_: true when this write is the sink's first failure.
  bool directWriteFailsLocked(Incoming& in, ByteView data);
  // After n bytes went to a direct sink (or were dropped): the window adjust that is due and,
  // after a first failure, our CLOSE, both through the sender thread.
  void settleDirect(size_t n, bool failedNow);
  // Counts n consumed bytes; once half the window is owed, the adjust that gives it back.
  std::optional<Bytes> windowAdjustLocked(size_t n);
  // Appends under mu_; true when a batch has gathered for a waiting copier, which the caller
  // wakes once mu_ is released.
  bool appendIncoming(Incoming& in, ByteView data);
  // Marks what has gathered as delivered; true when the copier waits and must be woken
  // (after mu_ is released).
  bool copierToWakeLocked(Incoming& in);
  void endStreamsLocked();
  void endWith(const Error& why, bool violation);
  void deferPacket(Bytes payload, bool isClose = false);
  Incoming& incoming(Stream s) { return s == Stream::Data ? data_ : stderr_; }

  Transport& transport_;
  const uint32_t localId_;
  Defer defer_;
  RequestHandler onRequest_;

  mutable std::mutex mu_;
  std::condition_variable cv_;        // open state, replies, closing
  std::condition_variable windowCv_;  // the data writer waits here for window
  bool writerWaiting_ = false;
  enum class OpenState { Opening, Open, Refused } openState_ = OpenState::Opening;
  std::optional<Error> openError_;
  uint32_t remoteId_ = 0;
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMaxPacket_ = 0;
  uint32_t localWindow_ = kChannelWindow;
  size_t unacknowledged_ = 0;  // consumed bytes not yet given back by a window adjust
  Incoming data_;
  Incoming stderr_;
  std::vector<Bytes> spareChunks_;  // emptied chunks kept for reuse, at most kSpareChunks
  bool eofSent_ = false;
  bool closeReceived_ = false;
  bool closed_ = false;  // no more traffic either way: CLOSE received, failure or abandoned
  std::optional<Error> failure_;
  Reply reply_ = Reply::None;
  std::string unexpected_;

  std::mutex requestMu_;  // one request with reply at a time
  std::mutex writeMu_;    // one writer of the data stream at a time; guards parts_
  std::vector<PayloadParts> parts_;  // the packets of one write, reused
  std::mutex directMu_;   // held while a direct sink writes (reader, or writeDirectly)
  std::mutex sendMu_;     // packet order on the wire; guards closeSent_
  bool closeSent_ = false;
};

}  // namespace vx::ssh
