// The connection protocol and the session channel against a fake transport: the test plays
// the server, feeding messages as the reader thread would and reading what the client sent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "detached_call.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"
#include "ssh/exit_report.hpp"
#include "ssh/session_channel.hpp"
#include "ssh/wire.hpp"

using namespace vx;
using namespace vx::ssh;
using namespace std::chrono_literals;

namespace {

// Every confirmation names this number, so each packet the client sends on the channel must carry
// it as recipient, which parseRequest checks.
constexpr uint32_t kRemote = 7;  // the server's number for our channel

// Every send lands in a queue the test drains with next; one mutex and one condition variable
// serve both a sender waiting out a hold and the test waiting for packets.
class FakeTransport : public Transport {
 public:
  Result<void> send(Bytes payload) override {
    std::unique_lock lock(mu_);
    // While held, the sender blocks here; this is how the tests play a server that reads nothing,
    // so the client's queue of outgoing messages grows.
    cv_.wait(lock, [&] { return !held_; });
    // The broken check comes after the hold wait, so a sender released from a hold on a broken
    // connection fails too.
    if (broken_) return fail("write: broken pipe");
    sent_.push_back(std::move(payload));
    // notify_all because the same condition variable also has senders waiting on the hold, and a
    // single notify could wake one of them instead of the test.
    cv_.notify_all();
    return {};
  }
  ByteView sessionId() const override { return {}; }
  std::optional<std::string> serverSigAlgs() const override { return std::nullopt; }
  void close() override {}

  // The next packet the client sent, or nullopt after `wait`.
  std::optional<Bytes> next(std::chrono::milliseconds wait = 5000ms) {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns false only when the time runs out and the queue is still
    // empty.
    if (!cv_.wait_for(lock, wait, [&] { return !sent_.empty(); })) return std::nullopt;
    Bytes p = std::move(sent_.front());
    sent_.pop_front();
    return p;
  }
  // The next packet, which must exist.
  Bytes expect() {
    auto p = next();
    EXPECT_TRUE(p) << "the client sent nothing";
    // A missing packet fails the test but yields an empty payload, so the caller's parsing fails
    // instead of reading an absent value.
    return p ? *p : Bytes{};
  }
  // Nothing more is sent for a while.
  bool quiet(std::chrono::milliseconds wait = 150ms) { return !next(wait); }
  // No notify here: broken_ is read only by senders after their hold wait, and those are woken by
  // hold(false).
  void breakConnection() {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  // While held, sends wait: a server that reads nothing.
  void hold(bool held) {
    std::lock_guard lock(mu_);
    // Releasing the hold wakes every blocked sender at once, each then checking broken_ before
    // queueing.
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Payloads the client sent, oldest first, each starting with its message type byte.
  std::deque<Bytes> sent_;
  bool broken_ = false;
  bool held_ = false;
};

// With `file`, it says what a regular file says: the forwarder then reads it itself.
class BytesInput : public platform::InputStream {
 public:
  // With file true the stream reports readsWithoutWaiting, so the session reads it on the
  // forwarder instead of a separate input reader; the tests run both.
  explicit BytesInput(Bytes data, bool file = false) : data_(std::move(data)), file_(file) {}
  Result<size_t> read(uint8_t* buf, size_t n) override {
    // Once pos_ reaches the end, reads return 0, which the session treats as end of input and
    // answers with EOF.
    n = std::min(n, data_.size() - pos_);
    std::copy_n(data_.begin() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  bool readsWithoutWaiting() const override { return file_; }

 private:
  Bytes data_;
  bool file_;
  size_t pos_ = 0;
};

// Standard input that never ends; its reader is left blocked, as on a real idle stdin.
class EndlessInput : public platform::InputStream {
 public:
  Result<size_t> read(uint8_t*, size_t) override {
    // The loop never exits, so any thread calling read stays blocked for the rest of the process.
    for (;;) std::this_thread::sleep_for(1h);
  }
};
// Never destroyed: the readers left blocked in it outlive every test, up to the process's end.
EndlessInput& gEndlessInput = *new EndlessInput;

class FailingInput : public platform::InputStream {
 public:
  // Every read fails, letting CopyFailures check that EOF still goes out and this text becomes the
  // session's outcome.
  Result<size_t> read(uint8_t*, size_t) override { return fail("read stdin: input/output error"); }
};

// Collects output; writes block while the gate is shut. With `direct`, it says what a regular
// file says: the connection's reader then writes it itself.
class GatedOutput : public platform::OutputStream {
 public:
  // With open false the gate starts shut and every write blocks until open() is called.
  explicit GatedOutput(bool open = true, bool direct = false) : open_(open), direct_(direct) {}
  bool writesWithoutWaiting() const override { return direct_; }
  Result<void> write(ByteView data) override {
    std::unique_lock lock(mu_);
    // Writes wait at the gate before the failure check, so even a failing write is delayed while
    // the gate is shut.
    cv_.wait(lock, [&] { return open_; });
    if (failWith_) return fail(*failWith_);
    append(bytes_, data);
    return {};
  }
  using OutputStream::write;
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Setting a failure does not notify: writes already blocked at a shut gate see it only once
  // open() wakes them.
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    failWith_ = std::move(text);
  }
  // Returns a copy under the lock, so the test may read while the session is still writing.
  Bytes bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  bool direct_;
  std::optional<std::string> failWith_;
  Bytes bytes_;
};

Bytes pattern(size_t n) {
  Bytes b(n);
  // Each byte depends on its index, and the i/251 term breaks the 256-byte period that i*31 alone
  // would have; for example i=1 gives 31, and i=251 gives 7782, kept as 102.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return b;
}

// --- messages the server sends
Bytes confirmation(uint32_t local, uint32_t window, uint32_t maxPacket) {
  Writer w;
  // The client's number first, then kRemote as the server's own, then the window and largest
  // packet the server accepts, which limit what the client may send.
  w.byte(kMsgChannelOpenConfirmation).uint32(local).uint32(kRemote).uint32(window).uint32(maxPacket);
  return w.take();
}
Bytes openFailure(uint32_t local, uint32_t reason, std::string_view text) {
  Writer w;
  // Reason code, description, then the language tag "en".
  w.byte(kMsgChannelOpenFailure).uint32(local).uint32(reason).string(text).string("en");
  return w.take();
}
Bytes data(uint32_t local, ByteView bytes) {
  Writer w;
  w.byte(kMsgChannelData).uint32(local).string(bytes);
  return w.take();
}
// Type 1 is standard error; the tests also send type 2, which the session drops while still
// counting it against the window.
Bytes extendedData(uint32_t local, uint32_t type, ByteView bytes) {
  Writer w;
  w.byte(kMsgChannelExtendedData).uint32(local).uint32(type).string(bytes);
  return w.take();
}
// A channel message with nothing after the recipient, used for EOF, CLOSE, SUCCESS and FAILURE.
Bytes bare(uint8_t type, uint32_t local) {
  Writer w;
  w.byte(type).uint32(local);
  return w.take();
}
Bytes windowAdjust(uint32_t local, uint32_t n) {
  Writer w;
  w.byte(kMsgChannelWindowAdjust).uint32(local).uint32(n);
  return w.take();
}
Bytes channelRequest(uint32_t local, std::string_view type, bool wantReply, ByteView payload) {
  Writer w;
  // The caller's payload goes in raw, as the request's fields after want-reply.
  w.byte(kMsgChannelRequest).uint32(local).string(type).boolean(wantReply).raw(payload);
  return w.take();
}
Bytes exitStatus(uint32_t local, uint32_t status) {
  Writer p;
  p.uint32(status);
  // exit-status carries one uint32 and asks for no reply.
  return channelRequest(local, "exit-status", false, p.bytes());
}

// --- what the client sent
struct SentRequest {
  std::string type;
  bool wantReply;
  Bytes payload;
};
// Checks the request is addressed to kRemote and keeps the request's own fields undecoded in
// payload, so tests compare them with bytes built by a Writer.
SentRequest parseRequest(ByteView packet) {
  Reader r(packet);
  EXPECT_EQ(r.byte(), kMsgChannelRequest);
  EXPECT_EQ(r.uint32(), kRemote);
  SentRequest req;
  req.type = std::string(r.text());
  req.wantReply = r.boolean();
  ByteView rest = r.rest();
  req.payload.assign(rest.begin(), rest.end());
  EXPECT_TRUE(r.ok());
  return req;
}
struct SentData {
  uint8_t type;
  uint32_t channel;
  Bytes bytes;
};
// Only DATA and WINDOW_ADJUST bodies are decoded; the adjust amount is re-encoded as four bytes
// for adjustAmount to read back. Any other type, such as EOF or CLOSE, must end after the channel
// number, or the done check prints the whole packet.
SentData parseChannelMessage(ByteView packet) {
  Reader r(packet);
  SentData d;
  d.type = r.byte();
  d.channel = r.uint32();
  if (d.type == kMsgChannelData) {
    ByteView b = r.string();
    d.bytes.assign(b.begin(), b.end());
  } else if (d.type == kMsgChannelWindowAdjust) {
    Writer w;
    w.uint32(r.uint32());
    d.bytes = w.take();
  }
  EXPECT_TRUE(r.done()) << describeMessage(packet);
  return d;
}
uint32_t adjustAmount(const SentData& d) {
  Reader r(d.bytes);
  return r.uint32();
}

// A connection layer over the fake transport, with the test as the server.
struct Harness {
  FakeTransport transport;
  // transport is declared first, so it is built before conn and destroyed after it; conn keeps
  // using it until then.
  std::unique_ptr<ConnectionLayer> conn = makeConnectionLayer(transport);
  // The client's own number for the session channel, read from its CHANNEL_OPEN by open and used
  // as recipient of everything the test delivers.
  uint32_t local = 0;

  // A held transport would block the connection's sender forever, so the hold is released in the
  // destructor body, before conn is destroyed.
  ~Harness() { transport.hold(false); }  // lets the connection's sender finish

  // As the transport's reader does: one message, then (nothing more to read) the hand-over.
  void deliver(const Bytes& payload) {
    // A rejected message fails the test, but the hand-over below still runs as it would after any
    // read.
    auto r = conn->handleMessage(payload);
    EXPECT_TRUE(r) << r.error().text();
    conn->deliver();
  }

  // Opens a session; the server grants `window` bytes in packets of `maxPacket`.
  std::unique_ptr<Session> open(uint32_t window = 1 << 20, uint32_t maxPacket = 32768) {
    // openSession waits for the server's answer, so it runs on another thread while this one reads
    // the open and replies.
    auto opening = std::async(std::launch::async, [&] { return conn->openSession(); });
    Bytes msg = transport.expect();
    Reader r(msg);
    EXPECT_EQ(r.byte(), kMsgChannelOpen);
    EXPECT_EQ(r.text(), "session");
    local = r.uint32();
    // The client offers a 2097152-byte window and 32768-byte packets; later tests count the window
    // given back against these figures.
    EXPECT_EQ(r.uint32(), 2097152u);
    EXPECT_EQ(r.uint32(), 32768u);
    EXPECT_TRUE(r.done());
    // The window and maxPacket confirmed here limit the client's sending; window 100 with packets
    // of 40 gives 40, 40 and 20, then nothing.
    deliver(confirmation(local, window, maxPacket));
    auto s = opening.get();
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Starts "exec" and accepts it.
  void startCommand(Session& s, std::string_view command = "cmd") {
    // start waits for the reply, so it runs asynchronously while the test reads the exec request
    // and answers SUCCESS.
    auto started = std::async(std::launch::async, [&] { return s.start(command); });
    auto req = parseRequest(transport.expect());
    EXPECT_EQ(req.type, "exec");
    EXPECT_TRUE(req.wantReply);
    deliver(bare(kMsgChannelSuccess, local));
    auto r = started.get();
    ASSERT_TRUE(r) << r.error().text();
  }

  // Ends the session the usual way: exit-status, EOF, CLOSE.
  void finish(uint32_t status = 0) {
    // exit-status comes first so that the later CLOSE finds an outcome to report.
    deliver(exitStatus(local, status));
    deliver(bare(kMsgChannelEof, local));
    deliver(bare(kMsgChannelClose, local));
  }

  // Skips packets until one of the given type; nullopt when none comes.
  std::optional<SentData> until(uint8_t type) {
    // Packets of other types are consumed and lost; the loop ends at the first match or when next
    // times out after five seconds.
    while (auto p = transport.next()) {
      auto d = parseChannelMessage(*p);
      if (d.type == type) return d;
    }
    return std::nullopt;
  }
};

}  // namespace

// Each reason code maps to a fixed phrase, unknown codes such as 9 give "unknown reason" with the
// number, and the server's text follows in parentheses.
TEST(Connection, OpenRefusalTexts) {
  struct Case {
    uint32_t reason;
    std::string text;
  } cases[] = {
      {1, "ssh: rejected: administratively prohibited (no sessions here)"},
      {2, "ssh: rejected: connect failed (no sessions here)"},
      {3, "ssh: rejected: unknown channel type (no sessions here)"},
      {4, "ssh: rejected: resource shortage (no sessions here)"},
      {9, "ssh: rejected: unknown reason 9 (no sessions here)"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto opening = std::async(std::launch::async, [&] { return h.conn->openSession(); });
    Bytes open = h.transport.expect();
    Reader r(open);
    // The type and the channel type are skipped to reach the client's number, which the failure
    // must name.
    r.byte();
    r.text();
    uint32_t local = r.uint32();
    h.deliver(openFailure(local, c.reason, "no sessions here"));
    auto s = opening.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST(Connection, LossOfConnectionFailsOpeningAndLaterOpens) {
  Harness h;
  auto opening = std::async(std::launch::async, [&] { return h.conn->openSession(); });
  h.transport.expect();
  // handleClosed stands in for the reader seeing the connection end; its error becomes the result
  // of the pending open and of every later one.
  h.conn->handleClosed(Error("read tcp: connection reset by peer"));
  auto s = opening.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read tcp: connection reset by peer");
  auto again = h.conn->openSession();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "read tcp: connection reset by peer");
}

// Anything but the answer on a channel we are opening fails the open, and a CLOSE among
// them must not leave it waiting. Nothing goes back: the server's number for the channel
// is unknown.
TEST(Connection, OtherMessagesBeforeTheOpenAnswerFailTheOpen) {
  struct Case {
    Bytes message;
    std::string error;
  } cases[] = {
      {bare(kMsgChannelClose, 0),
       "ssh: unexpected response to channel open: SSH_MSG_CHANNEL_CLOSE (4 bytes) 00000000"},
      {bare(kMsgChannelEof, 0),
       "ssh: unexpected response to channel open: SSH_MSG_CHANNEL_EOF (4 bytes) 00000000"},
      {data(0, asBytes("hi")),
       "ssh: unexpected response to channel open: SSH_MSG_CHANNEL_DATA (10 bytes) "
       "00000000000000026869"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Shared ownership lets the detached call keep the harness alive if the open never returns and
    // this loop moves on.
    auto h = std::make_shared<Harness>();
    // The harness stays alive with the call, should it never end.
    auto opening = hangguard::callDetached([h] { return h->conn->openSession(); });
    // Byte 0 of the payload is the message type.
    EXPECT_EQ(h->transport.expect()[0], kMsgChannelOpen);
    h->deliver(c.message);
    // endsEventually bounds the wait, so a hung open becomes a failure instead of a stuck test.
    ASSERT_TRUE(hangguard::endsEventually(opening)) << "the open still waits";
    auto s = opening.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    // A late confirmation finds no channel.
    h->deliver(confirmation(0, 1 << 20, 32768));
    // Each case's message uses number 0, the first channel a fresh harness opens; the same number
    // in a late confirmation now names no channel, and the client must send nothing in answer.
    EXPECT_TRUE(h->transport.quiet());
  }
}

// A server that asks for answers and reads none: the answers queue up to a bound (far beyond
// what a real server leaves unread), then the connection ends.
TEST(Connection, UnreadAnswersEndTheConnectionAtABound) {
  Writer globalRequest;
  // keepalive asks for a reply, which the client answers with REQUEST_FAILURE.
  globalRequest.byte(kMsgGlobalRequest).string("keepalive@openssh.com").boolean(true);
  Writer bigOpen;
  // The 65000-byte type name is echoed in each refusal, so each answer is large and far fewer fit
  // before the bound: atLeast is 10 here against 1000 for small answers.
  bigOpen.byte(kMsgChannelOpen).string(std::string(65000, 'x')).uint32(1).uint32(0).uint32(0);
  struct Case {
    const char* name;
    Bytes message;
    int atLeast;  // answers that still fit
  } cases[] = {
      {"global requests", globalRequest.bytes(), 1000},
      {"channel opens echoing the type", bigOpen.bytes(), 10},
      {"channel requests", channelRequest(0, "keepalive@openssh.com", true, {}), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto s = h.open();
    // Held, the transport lets no answer out, so all of them stay queued in the connection.
    h.transport.hold(true);
    Result<void> r;
    int n = 0;
    while (n < 1000000 && (r = h.conn->handleMessage(c.message))) ++n;
    // The loop stops at the first failing handleMessage or after a million messages; r keeps the
    // last result, which must be the failure.
    ASSERT_FALSE(r) << "no bound after " << n;
    EXPECT_EQ(r.error().text(), "ssh: send queue full: peer is not reading");
    // The bound must still leave room for at least atLeast answers of this kind.
    EXPECT_GE(n, c.atLeast);
  }
}

TEST(Connection, RefusesServerGlobalRequestsAndChannelOpens) {
  Harness h;
  Writer quiet;
  // This request asks for no reply, so only the keepalive that follows produces a packet, which is
  // why a single REQUEST_FAILURE is expected.
  quiet.byte(kMsgGlobalRequest).string("hostkeys-00@openssh.com").boolean(false).string("k");
  h.deliver(quiet.take());
  Writer keepalive;
  keepalive.byte(kMsgGlobalRequest).string("keepalive@openssh.com").boolean(true);
  h.deliver(keepalive.take());
  EXPECT_EQ(h.transport.expect(), Bytes{kMsgRequestFailure});

  Writer open;
  // The refusal goes to the server's own channel number, 42, with reason 3 and a text naming the
  // type.
  open.byte(kMsgChannelOpen).string("x11").uint32(42).uint32(1 << 20).uint32(16384);
  open.string("127.0.0.1").uint32(6010);
  h.deliver(open.take());
  Writer refusal;
  refusal.byte(kMsgChannelOpenFailure).uint32(42).uint32(3).string("unknown channel type: x11").string("en");
  EXPECT_EQ(h.transport.expect(), refusal.bytes());
  // Nothing else goes out, in particular no answer to the quiet request.
  EXPECT_TRUE(h.transport.quiet());
}

TEST(Session, ForwardsInputWithinServerWindowAndPacketSize) {
  Harness h;
  // The first 100 bytes go as 40, 40 and 20, and sending stops until the window grows.
  auto s = h.open(/*window=*/100, /*maxPacket=*/40);
  Bytes input = pattern(250);
  BytesInput in(input);
  platform::StringOutput out, err;
  s->bindStreams(&in, &out, &err);
  h.startCommand(*s);

  Bytes received;
  std::vector<size_t> sizes;
  auto take = [&](size_t until) {
    while (received.size() < until) {
      auto d = parseChannelMessage(h.transport.expect());
      ASSERT_EQ(d.type, kMsgChannelData);
      ASSERT_EQ(d.channel, kRemote);
      sizes.push_back(d.bytes.size());
      append(received, d.bytes);
    }
  };
  take(100);
  EXPECT_EQ(sizes, (std::vector<size_t>{40, 40, 20}));
  // quiet waits 150 ms; any packet in that time means the client sent past the window.
  EXPECT_TRUE(h.transport.quiet()) << "sent beyond the server's window";
  // 1000 more bytes cover the remaining 150, which must still come in packets of at most 40.
  h.deliver(windowAdjust(h.local, 1000));
  take(250);
  EXPECT_EQ(received, input);
  for (size_t n : sizes) EXPECT_LE(n, 40u);
  // End of BytesInput brings EOF after the last data.
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);
  h.finish();
  EXPECT_TRUE(s->wait());
}

TEST(Session, GivesWindowBackAsOutputIsWritten) {
  Harness h;
  auto s = h.open();
  GatedOutput out(/*open=*/false), err;
  s->bindStreams(nullptr, &out, &err);
  h.startCommand(*s);
  // With no input bound, the client sends EOF right after the start.
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);

  // The whole window, in packets of our maximum size, spread over the streams; extended
  // data of an unknown type is dropped but still counts.
  Bytes chunk = pattern(32768);
  // 64 packets of 32768 fill the 2097152-byte window exactly: 32 go to standard output, 16 to
  // standard error (type 1) and 16 of type 2 are dropped.
  Bytes expectOut, expectErr;
  for (int i = 0; i < 64; ++i) {
    if (i % 4 == 1) {
      h.deliver(extendedData(h.local, 1, chunk));
      append(expectErr, chunk);
    } else if (i % 4 == 3) {
      h.deliver(extendedData(h.local, 2, chunk));
    } else {
      h.deliver(data(h.local, chunk));
      append(expectOut, chunk);
    }
  }
  // Nothing written to standard output yet: only the dropped and stderr bytes come back.
  uint64_t given = 0;
  // With standard output's gate shut, only the stderr and dropped bytes can come back: 32 packets,
  // 1048576 bytes at most.
  while (auto p = h.transport.next(300ms)) {
    auto d = parseChannelMessage(*p);
    ASSERT_EQ(d.type, kMsgChannelWindowAdjust);
    given += adjustAmount(d);
  }
  EXPECT_LE(given, 1048576u);

  // One byte past the window is a violation; first let the output drain.
  out.open();
  // Once the gate opens, adjusts must add up to the whole 2097152, each at least 1048576, so the
  // window returns in large steps and not packet by packet.
  while (given < 2097152) {
    auto d = h.until(kMsgChannelWindowAdjust);
    ASSERT_TRUE(d) << "window not given back; got " << given;
    EXPECT_GE(adjustAmount(*d), 1048576u) << "window adjusts in small steps";
    given += adjustAmount(*d);
  }
  // Equal, not just at least: the client gives back no more than the server used.
  EXPECT_EQ(given, 2097152u);
  h.finish();
  EXPECT_TRUE(s->wait());
  EXPECT_EQ(out.bytes(), expectOut);
  EXPECT_EQ(err.bytes(), expectErr);
}

TEST(Session, OutputWrittenByTheReaderGivesWindowBack) {
  // Both streams to files: written as each packet is handled, and the window comes back in
  // large steps without any copier.
  Harness h;
  auto s = h.open();
  GatedOutput out(true, /*direct=*/true), err(true, /*direct=*/true);
  s->bindStreams(nullptr, &out, &err);
  h.startCommand(*s);
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);
  Bytes expectOut, expectErr;
  uint64_t given = 0;
  // Sizes are 32768 - i, so packets differ; the first 64 total 2097152 - 2016 = 2095136 bytes.
  for (int i = 0; i < 96; ++i) {  // one and a half windows
    Bytes chunk = pattern(32768 - i);
    if (i % 3 == 1) {
      h.deliver(extendedData(h.local, 1, chunk));
      append(expectErr, chunk);
    } else {
      h.deliver(data(h.local, chunk));
      append(expectOut, chunk);
    }
    // Written before the next message is handled.
    EXPECT_EQ(out.bytes().size() + err.bytes().size(), expectOut.size() + expectErr.size());
    // After 64 packets the server has used almost the whole 2097152-byte window, so at least
    // 1048576 must have come back before any more is sent.
    if (i == 63) {  // the server has used up the window: it must have been given back
      while (given < 1048576) {
        auto d = h.until(kMsgChannelWindowAdjust);
        ASSERT_TRUE(d) << "window not given back; got " << given;
        EXPECT_GE(adjustAmount(*d), 1048576u) << "window adjusts in small steps";
        given += adjustAmount(*d);
      }
    }
  }
  h.finish();
  EXPECT_TRUE(s->wait());
  EXPECT_EQ(out.bytes(), expectOut);
  EXPECT_EQ(err.bytes(), expectErr);
}

TEST(Session, OutputBeforeTheStartIsWrittenFirst) {
  // The server sends output before it answers "exec": it waits in the channel until the
  // start, then goes out ahead of everything later, on both paths.
  for (bool direct : {false, true}) {
    // Both writing paths: a copier thread, and the connection's reader writing to direct streams
    // itself.
    SCOPED_TRACE(direct ? "written by the reader" : "written by a copier");
    Harness h;
    auto s = h.open();
    GatedOutput out(true, direct), err(true, direct);
    s->bindStreams(nullptr, &out, &err);
    auto started = std::async(std::launch::async, [&] { return s->start("cmd"); });
    EXPECT_EQ(parseRequest(h.transport.expect()).type, "exec");
    // Early output arrives before SUCCESS and must reach the stream before late does.
    Bytes early = pattern(40000), late = toBytes("late\n");
    h.deliver(data(h.local, early));
    h.deliver(extendedData(h.local, 1, asBytes("early error\n")));
    h.deliver(bare(kMsgChannelSuccess, h.local));
    ASSERT_TRUE(started.get());
    h.deliver(data(h.local, late));
    h.finish();
    EXPECT_TRUE(s->wait());
    Bytes expected = early;
    append(expected, late);
    EXPECT_EQ(out.bytes(), expected);
    EXPECT_EQ(toString(err.bytes()), "early error\n");
  }
}

TEST(Session, DataBeyondTheWindowEndsTheChannel) {
  Harness h;
  auto s = h.open();
  GatedOutput out(/*open=*/false);  // nothing written, so no window given back
  s->bindStreams(nullptr, &out, nullptr);
  h.startCommand(*s);
  Bytes big = pattern(32768);
  // 64 × 32768 = 2097152, exactly the client's window; with nothing written none comes back, so
  // one more byte overruns it.
  for (int i = 0; i < 64; ++i) h.deliver(data(h.local, big));  // exactly the window
  h.deliver(data(h.local, Bytes{1}));
  // The client answers the overrun by closing the channel.
  EXPECT_TRUE(h.until(kMsgChannelClose));
  // Opening the gate lets the pending writes finish, so wait can return with the overrun error.
  out.open();
  auto r = s->wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ssh: remote side wrote too much");
}

TEST(Session, RequestAnswers) {
  // Each case runs a request on a fresh session, checks its type and want-reply flag, then plays
  // the given server answer; error texts differ by request kind.
  struct Case {
    std::string name;
    std::function<Result<void>(Session&)> call;
    std::string request;
    std::function<void(Harness&)> answer;
    std::string error;  // empty: success
  };
  // Mode bytes are opaque to the session and go out as one string.
  Bytes modes = {53, 0, 0, 0, 1, 0};
  auto pty = [&](Session& s) { return s.requestPty("xterm-256color", 80, 24, 640, 192, modes); };
  auto exec = [](Session& s) { return s.start("ls -l"); };
  auto shell = [](Session& s) { return s.shell(); };
  // Builds a server answer that delivers a bare message of the given type to the session.
  auto reply = [](uint8_t type) { return [type](Harness& h) { h.deliver(bare(type, h.local)); }; };
  // CLOSE instead of a reply, or loss of the connection, ends the request with "EOF"; an unrelated
  // message such as a confirmation is reported by name, length and hex, 16 bytes being its four
  // uint32 fields.
  Case cases[] = {
      {"exec accepted", exec, "exec", reply(kMsgChannelSuccess), ""},
      {"exec refused", exec, "exec", reply(kMsgChannelFailure), "ssh: command ls -l failed"},
      {"exec then close", exec, "exec", reply(kMsgChannelClose), "EOF"},
      {"exec then connection lost", exec, "exec",
       [](Harness& h) { h.conn->handleClosed(Error("EOF")); }, "EOF"},
      {"exec then odd message", exec, "exec",
       [](Harness& h) { h.deliver(confirmation(h.local, 5, 5)); },
       "ssh: unexpected response to channel request: "
       "SSH_MSG_CHANNEL_OPEN_CONFIRMATION (16 bytes) 00000000000000070000000500000005"},
      {"pty refused", pty, "pty-req", reply(kMsgChannelFailure), "ssh: pty-req failed"},
      {"pty accepted", pty, "pty-req", reply(kMsgChannelSuccess), ""},
      {"shell refused", shell, "shell", reply(kMsgChannelFailure), "ssh: could not start shell"},
      {"shell then close", shell, "shell", reply(kMsgChannelClose), "EOF"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto s = h.open();
    s->bindStreams(nullptr, nullptr, nullptr);
    auto result = std::async(std::launch::async, [&] { return c.call(*s); });
    auto req = parseRequest(h.transport.expect());
    EXPECT_EQ(req.type, c.request);
    EXPECT_TRUE(req.wantReply);
    c.answer(h);
    auto r = result.get();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
    // A pty-req alone starts nothing, so only a successful exec or shell is finished with
    // exit-status, EOF and CLOSE.
    if (r && c.request != "pty-req") {  // started: end it properly
      h.finish();
      EXPECT_TRUE(s->wait());
    }
  }
}

TEST(Session, RequestPayloads) {
  Harness h;
  auto s = h.open();
  // The modes pass through unchanged; the payload is compared byte for byte.
  Bytes modes = {53, 0, 0, 0, 1, 128, 0, 0, 0x96, 0, 129, 0, 0, 0x96, 0, 0};
  auto pty = std::async(std::launch::async,
                        [&] { return s->requestPty("xterm-256color", 120, 30, 960, 240, modes); });
  auto req = parseRequest(h.transport.expect());
  Writer want;
  // Terminal name, width and height in characters, then in pixels, then the modes as a string.
  want.string("xterm-256color").uint32(120).uint32(30).uint32(960).uint32(240).string(modes);
  EXPECT_EQ(req.payload, want.bytes());
  h.deliver(bare(kMsgChannelSuccess, h.local));
  EXPECT_TRUE(pty.get());

  // window-change wants no reply and returns without one.
  ASSERT_TRUE(s->windowChange(100, 40, 800, 320));
  // windowChange has already returned without waiting for an answer.
  req = parseRequest(h.transport.expect());
  EXPECT_EQ(req.type, "window-change");
  EXPECT_FALSE(req.wantReply);
  Writer size;
  size.uint32(100).uint32(40).uint32(800).uint32(320);
  EXPECT_EQ(req.payload, size.bytes());

  s->bindStreams(nullptr, nullptr, nullptr);
  // The command goes out as one string, without quoting or splitting.
  h.startCommand(*s, "echo 'a b' \"c\"");  // the text goes as typed
}

TEST(Session, RequestsWithReplyGoOneAtATime) {
  Harness h;
  auto s = h.open();
  Bytes modes = {0};
  auto first = std::async(std::launch::async,
                          [&] { return s->requestPty("xterm-256color", 80, 24, 640, 192, modes); });
  EXPECT_EQ(parseRequest(h.transport.expect()).type, "pty-req");
  auto second = std::async(std::launch::async, [&] { return s->shell(); });
  // window-change does not queue behind the pending request.
  ASSERT_TRUE(s->windowChange(1, 2, 8, 16));
  // window-change went out even while pty-req waits for its answer.
  EXPECT_EQ(parseRequest(h.transport.expect()).type, "window-change");
  // shell waits behind the unanswered pty-req: only one request wanting a reply is outstanding at
  // a time.
  EXPECT_TRUE(h.transport.quiet()) << "second request sent before the first was answered";
  h.deliver(bare(kMsgChannelSuccess, h.local));
  EXPECT_TRUE(first.get());
  // Once pty-req is answered, the queued shell request goes out.
  EXPECT_EQ(parseRequest(h.transport.expect()).type, "shell");
  h.deliver(bare(kMsgChannelFailure, h.local));
  auto r = second.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ssh: could not start shell");
}

TEST(Session, OtherRequestsAnsweredWithFailureExitReportNever) {
  Harness h;
  auto s = h.open();
  s->bindStreams(nullptr, nullptr, nullptr);
  h.startCommand(*s);
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);

  // An unknown request that wants a reply gets FAILURE on the server's channel number.
  h.deliver(channelRequest(h.local, "keepalive@openssh.com", true, {}));
  auto d = parseChannelMessage(h.transport.expect());
  EXPECT_EQ(d.type, kMsgChannelFailure);
  EXPECT_EQ(d.channel, kRemote);
  h.deliver(channelRequest(h.local, "something-quiet", false, {}));
  Writer status;
  status.uint32(0);
  // exit-status and exit-signal are taken by the session and get no answer, even with want-reply
  // set.
  h.deliver(channelRequest(h.local, "exit-status", true, status.bytes()));
  Writer sig;
  sig.string("TERM").boolean(false).string("").string("");
  h.deliver(channelRequest(h.local, "exit-signal", true, sig.bytes()));
  // None of the last three requests produced a packet.
  EXPECT_TRUE(h.transport.quiet());
  h.deliver(bare(kMsgChannelClose, h.local));
  // The client answers the server's CLOSE with its own.
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelClose);
  EXPECT_TRUE(s->wait());  // status 0 wins over the signal
}

TEST(Session, WaitEndsAtCloseWithInputOpenAndAllOutputWritten) {
  Harness h;
  auto s = h.open();
  GatedOutput out, err;
  // The endless input's reader never returns, so wait must end on the server's CLOSE without
  // waiting for end of input.
  s->bindStreams(&gEndlessInput, &out, &err);
  h.startCommand(*s);
  Bytes last = pattern(20000);
  h.deliver(data(h.local, last));
  h.deliver(extendedData(h.local, 1, asBytes("warning\n")));
  h.finish(0);
  auto r = s->wait();
  EXPECT_TRUE(r) << r.error().text();
  // wait returns only once all output, including the last 20000 bytes, has been written.
  EXPECT_EQ(out.bytes(), last);
  EXPECT_EQ(toString(err.bytes()), "warning\n");
  // Our CLOSE answers the server's, and nothing follows it.
  auto d = h.until(kMsgChannelClose);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->channel, kRemote);
  // After the channel is closed, close sends nothing more.
  s->close();
  EXPECT_TRUE(h.transport.quiet());
}

TEST(Session, EndOfInputSendsEof) {
  // Both input paths: a separate reader, and the forwarder reading a file-like stream itself.
  for (bool file : {false, true}) {
  SCOPED_TRACE(file ? "read by the forwarder" : "read by the input reader");
  Harness h;
  auto s = h.open();
  BytesInput in(toBytes("hello\n"), file);
  s->bindStreams(&in, nullptr, nullptr);
  h.startCommand(*s);
  auto d = parseChannelMessage(h.transport.expect());
  EXPECT_EQ(d.type, kMsgChannelData);
  EXPECT_EQ(toString(d.bytes), "hello\n");
  EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);
  // Status 2 makes wait fail with an Exit-kind error whose data is an ExitReport.
  h.finish(2);
  auto r = s->wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Process exited with status 2");
  // find locates the Exit-kind error in the result, whose data carries the report.
  const Error* exit = r.error().find(ErrorKind::Exit);
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::any_cast<ExitReport>(exit->data()).status, 2);
  }
}

TEST(Session, CopyFailures) {
  // Input read error: EOF still goes out, the read error is the outcome.
  {
    Harness h;
    auto s = h.open();
    static FailingInput in;
    s->bindStreams(&in, nullptr, nullptr);
    h.startCommand(*s);
    // EOF goes out despite the read error.
    EXPECT_EQ(parseChannelMessage(h.transport.expect()).type, kMsgChannelEof);
    h.finish(0);
    auto r = s->wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read stdin: input/output error");
  }
  // Input still being forwarded when the server closes: "EOF".
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "read by the forwarder" : "read by the input reader");
    Harness h;
    // Window 0: the server grants nothing, so no input may be sent, which quiet confirms.
    auto s = h.open(/*window=*/0);
    BytesInput in(pattern(1000), file);
    s->bindStreams(&in, nullptr, nullptr);
    h.startCommand(*s);
    EXPECT_TRUE(h.transport.quiet());
    h.finish(0);
    auto r = s->wait();
    ASSERT_FALSE(r);
    // The server closes while input is still pending, so the outcome is EOF of kind Eof even with
    // status 0.
    EXPECT_EQ(r.error().text(), "EOF");
    EXPECT_TRUE(r.error().is(ErrorKind::Eof));
  }
  // Output cannot be written: the channel is closed, and that failure is the outcome even
  // though the server then closes without an exit report.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "written by the reader" : "written by a copier");
    Harness h;
    auto s = h.open();
    GatedOutput out(true, direct);
    // Every write fails; the client then closes the channel itself.
    out.failWith("write stdout: broken pipe");
    s->bindStreams(nullptr, &out, nullptr);
    h.startCommand(*s);
    h.deliver(data(h.local, pattern(10)));
    EXPECT_TRUE(h.until(kMsgChannelClose));
    // Data after our CLOSE and the server's CLOSE bring no further packet, and the write error
    // stays the outcome with no exit report.
    h.deliver(data(h.local, pattern(10)));
    h.deliver(bare(kMsgChannelClose, h.local));
    auto r = s->wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "write stdout: broken pipe");
    EXPECT_TRUE(h.transport.quiet()) << "sent after our CLOSE";
  }
}

TEST(Session, ConnectionLossGivesMissingExit) {
  Harness h;
  auto s = h.open();
  s->bindStreams(&gEndlessInput, nullptr, nullptr);
  h.startCommand(*s);
  // Later sends fail; handleClosed then ends the session without any exit report.
  h.transport.breakConnection();
  h.conn->handleClosed(Error("EOF", ErrorKind::Eof));
  auto r = s->wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "wait: remote command exited without exit status or exit signal");
  EXPECT_TRUE(r.error().is(ErrorKind::MissingExit));
  // After the loss window-change fails as well.
  EXPECT_FALSE(s->windowChange(1, 1, 8, 8));
}

// Each case feeds requests to a collector in order, each must be taken, and an unrelated type must
// not be. A status wins over a signal; a later status or signal replaces an earlier one; a known
// signal gives 128 plus its number, e.g. KILL 137, TERM 143, HUP 129, while USR1 or lowercase
// "term" give 128.
TEST(ExitReport, Outcomes) {
  auto signal = [](std::string name, std::string message = "") {
    Writer w;
    w.string(name).boolean(true).string(message).string("en");
    // Signal name, core-dumped flag, message, then language tag.
    return std::pair<std::string, Bytes>{"exit-signal", w.take()};
  };
  auto status = [](uint32_t n) {
    Writer w;
    w.uint32(n);
    return std::pair<std::string, Bytes>{"exit-status", w.take()};
  };
  auto raw = [](std::string type, Bytes b) { return std::pair<std::string, Bytes>{type, b}; };
  struct Case {
    std::vector<std::pair<std::string, Bytes>> requests;
    std::string error;  // empty: success
    ErrorKind kind;
    int64_t status;
  } cases[] = {
      {{status(0)}, "", ErrorKind::None, 0},
      {{status(0), signal("KILL")}, "", ErrorKind::None, 0},
      {{signal("KILL")}, "Process exited with status 137 from signal KILL", ErrorKind::Exit, 137},
      {{signal("USR1")}, "Process exited with status 128 from signal USR1", ErrorKind::Exit, 128},
      {{status(3), signal("TERM")}, "Process exited with status 3 from signal TERM", ErrorKind::Exit, 3},
      {{signal("TERM", "killed")}, "Process exited with status 143 from signal TERM. Reason was: killed",
       ErrorKind::Exit, 143},
      {{signal("term")}, "Process exited with status 128 from signal term", ErrorKind::Exit, 128},
      {{status(0xFFFFFFFF)}, "Process exited with status 4294967295", ErrorKind::Exit, 4294967295},
      {{status(1), status(0)}, "", ErrorKind::None, 0},
      {{signal("HUP", "gone"), signal("HUP", "")}, "Process exited with status 129 from signal HUP",
       ErrorKind::Exit, 129},
      {{}, "wait: remote command exited without exit status or exit signal", ErrorKind::MissingExit, -1},
      {{raw("exit-status", {0, 0})}, "wait: remote command exited without exit status or exit signal",
       ErrorKind::MissingExit, -1},
      {{raw("exit-status", {0, 0, 0, 5, 9})}, "Process exited with status 5", ErrorKind::Exit, 5},
      {{raw("exit-signal", {})}, "ssh: parse error in message type 0", ErrorKind::None, -1},
      {{raw("exit-signal", {0, 0, 0, 4, 'K', 'I'})}, "ssh: short read", ErrorKind::None, -1},
      {{raw("exit-signal", {0, 0, 0, 1, 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})},
       "ssh: parse error in message type 0", ErrorKind::None, -1},
      // A parse failure ends the collecting: a later status changes nothing.
      {{raw("exit-signal", {0, 0, 0, 4, 'K', 'I'}), status(0)}, "ssh: short read", ErrorKind::None, -1},
  };
  for (const auto& c : cases) {
    ExitReportCollector report;
    // exit-status and exit-signal are taken even when their payload fails to parse; a two-byte
    // status is then ignored, and extra bytes after four are not read.
    for (const auto& [type, payload] : c.requests) EXPECT_TRUE(report.handleRequest(type, payload));
    // Any other request type is left for the session to answer.
    EXPECT_FALSE(report.handleRequest("keepalive@openssh.com", {}));
    auto r = report.outcome();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind) << c.error;
    // Only Exit-kind errors carry an ExitReport to compare.
    if (c.kind == ErrorKind::Exit) {
      EXPECT_EQ(std::any_cast<ExitReport>(r.error().data()).status, c.status) << c.error;
    }
  }
}
