// The connection protocol of one connection: the channel table, routing of channel messages,
// refusal of the server's global requests and channel opens, and opening session channels.
//
// The reader thread calls handleMessage; it must never block on the transport (a send can
// wait for a key exchange that only the reader thread can finish), so every answer it owes
// the server is queued to a sender thread of this layer. That queue is bounded: a server
// that asks for more answers than it reads ends the connection.
#include "ssh/connection.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ssh/channel.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {
namespace {

// What the sender may hold: payload bytes plus a fixed cost per task.
constexpr size_t kMaxSenderCost = 1 << 20;
constexpr size_t kTaskCost = 128;

// Runs queued sends in order on a thread of its own.
class Sender {
 public:
  Sender() : thread_([this] { run(); }) {}
  ~Sender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // A task beyond the bound is dropped, and overflowed() stays true from then on.
  void post(size_t bytes, std::function<void()> task) {
    size_t cost = bytes + kTaskCost;
    {
      std::lock_guard lock(mu_);
      if (stop_ || overflowed_) return;
      if (queued_ + cost > kMaxSenderCost) {
        overflowed_ = true;
        return;
      }
      queued_ += cost;
      tasks_.push_back({cost, std::move(task)});
    }
    cv_.notify_one();
  }
  // Asked after every message: no lock on the data path.
  bool overflowed() const { return overflowed_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task.run();
      task.run = nullptr;
      lock.lock();
      queued_ -= task.cost;
    }
  }

  struct Task {
    size_t cost;
    std::function<void()> run;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  size_t queued_ = 0;
  std::atomic<bool> overflowed_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the state above exists
};

class Connection final : public ConnectionLayer {
 public:
  explicit Connection(Transport& transport) : transport_(transport) {}

  Result<void> handleMessage(ByteView payload) override;
  void deliver() override;
  void handleClosed(const Error& why) override;
  Result<std::unique_ptr<Session>> openSession() override;

 private:
  void handleChannelMessage(uint8_t type, Reader& r, ByteView payload);
  std::shared_ptr<Channel> findChannel(uint32_t id);
  void dropChannel(uint32_t id);
  void postSend(Bytes payload) {
    size_t n = payload.size();
    sender_.post(n, [this, p = std::move(payload)]() mutable { (void)transport_.send(std::move(p)); });
  }
  // A channel's deferred packets are small (CLOSE, FAILURE, WINDOW_ADJUST).
  Channel::Defer defer() {
    return [this](std::function<void()> task) { sender_.post(0, std::move(task)); };
  }

  Transport& transport_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  // Every channel still alive, in the table or not: the connection's end wakes all of them.
  std::vector<std::weak_ptr<Channel>> alive_;
  uint32_t nextId_ = 0;
  std::optional<Error> lost_;
  Sender sender_;  // last: stopped and joined first, before the table goes away
};

Result<void> Connection::handleMessage(ByteView payload) {
  Reader r(payload);
  uint8_t type = r.byte();
  switch (type) {
    case kMsgGlobalRequest: {
      r.text();
      bool wantReply = r.boolean();
      // This client offers nothing the server could ask for.
      if (r.ok() && wantReply) postSend(Bytes{kMsgRequestFailure});
      break;
    }
    case kMsgChannelOpen: {
      std::string_view channelType = r.text();
      uint32_t senderId = r.uint32();
      if (!r.ok()) break;
      Writer w;
      w.byte(kMsgChannelOpenFailure)
          .uint32(senderId)
          .uint32(3)  // SSH_OPEN_UNKNOWN_CHANNEL_TYPE
          .string("unknown channel type: " + std::string(channelType))
          .string("en");
      postSend(w.take());
      break;
    }
    case kMsgChannelOpenConfirmation:
    case kMsgChannelOpenFailure:
    case kMsgChannelWindowAdjust:
    case kMsgChannelData:
    case kMsgChannelExtendedData:
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelRequest:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      handleChannelMessage(type, r, payload);
      break;
    default:
      // Answers to global requests (we send none) and numbers without a meaning here.
      break;
  }
  if (sender_.overflowed()) return fail(sendQueueFullError());
  return {};
}

void Connection::handleChannelMessage(uint8_t type, Reader& r, ByteView payload) {
  uint32_t id = r.uint32();
  if (!r.ok()) return;
  auto ch = findChannel(id);
  if (!ch) return;  // a channel we have closed and forgotten, or never had
  if (ch->opening() && type != kMsgChannelOpenConfirmation && type != kMsgChannelOpenFailure) {
    // Nothing but the answer may come before it. A CLOSE here must not leave the open
    // waiting for an answer that will never come.
    dropChannel(id);
    return ch->handleViolation(
        Error("ssh: unexpected response to channel open: " + describeMessage(payload)));
  }
  auto malformed = [&] {
    ch->handleViolation(Error(format("ssh: parse error in message type %u", type)));
  };
  auto violated = [&](const Result<void>& res) {
    if (!res) ch->handleViolation(res.error());
  };

  switch (type) {
    case kMsgChannelOpenConfirmation: {
      uint32_t remoteId = r.uint32();
      uint32_t window = r.uint32();
      uint32_t maxPacket = r.uint32();
      if (!ch->opening()) return ch->handleUnexpected(payload);
      if (!r.ok()) return malformed();
      return ch->handleOpenConfirmation(remoteId, window, maxPacket);
    }
    case kMsgChannelOpenFailure: {
      uint32_t reason = r.uint32();
      std::string message(r.text());
      if (!ch->opening()) return ch->handleUnexpected(payload);
      dropChannel(id);
      if (!r.ok()) return ch->handleOpenFailure(Error(format("ssh: parse error in message type %u", type)));
      return ch->handleOpenFailure(Error(openFailureText(reason, message)));
    }
    case kMsgChannelWindowAdjust: {
      uint32_t bytes = r.uint32();
      if (!r.ok()) return malformed();
      return violated(ch->handleWindowAdjust(bytes));
    }
    case kMsgChannelData: {
      ByteView data = r.string();
      if (!r.ok()) return malformed();
      return violated(ch->handleData(data));
    }
    case kMsgChannelExtendedData: {
      uint32_t code = r.uint32();
      ByteView data = r.string();
      if (!r.ok()) return malformed();
      return violated(ch->handleExtendedData(code, data));
    }
    case kMsgChannelEof:
      return ch->handleEof();
    case kMsgChannelClose:
      dropChannel(id);
      return ch->handleClose();
    case kMsgChannelRequest: {
      std::string_view requestType = r.text();
      bool wantReply = r.boolean();
      ByteView rest = r.rest();
      if (!r.ok()) return malformed();
      return ch->handleRequest(requestType, wantReply, rest);
    }
    case kMsgChannelSuccess:
      return ch->handleReply(true);
    case kMsgChannelFailure:
      return ch->handleReply(false);
    default:
      return;
  }
}

void Connection::deliver() {
  std::lock_guard lock(mu_);
  for (auto& [id, ch] : channels_) ch->deliver();
}

void Connection::handleClosed(const Error& why) {
  std::map<uint32_t, std::shared_ptr<Channel>> table;
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::lock_guard lock(mu_);
    if (!lost_) lost_ = why;
    table.swap(channels_);
    for (auto& weak : alive_)
      if (auto ch = weak.lock()) channels.push_back(std::move(ch));
    alive_.clear();
  }
  for (auto& ch : channels) ch->handleConnectionLost(why);
}

Result<std::unique_ptr<Session>> Connection::openSession() {
  uint32_t id;
  std::shared_ptr<Channel> ch;
  std::unique_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (lost_) return fail(*lost_);
    id = nextId_++;
    ch = std::make_shared<Channel>(transport_, id, defer());
    // The session installs its request handler before any message can reach the channel.
    session = makeSession(ch);
    channels_[id] = ch;
    std::erase_if(alive_, [](const auto& weak) { return weak.expired(); });
    alive_.push_back(ch);
  }
  Writer w;
  w.byte(kMsgChannelOpen).string("session").uint32(id).uint32(kChannelWindow).uint32(kChannelMaxPacket);
  if (auto sent = transport_.send(w.take()); !sent) {
    dropChannel(id);
    return fail(sent.error());
  }
  VX_TRY_VOID(ch->waitOpen());
  return session;
}

std::shared_ptr<Channel> Connection::findChannel(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void Connection::dropChannel(uint32_t id) {
  std::lock_guard lock(mu_);
  channels_.erase(id);
}

}  // namespace

std::unique_ptr<ConnectionLayer> makeConnectionLayer(Transport& transport) {
  return std::make_unique<Connection>(transport);
}

}  // namespace vx::ssh
