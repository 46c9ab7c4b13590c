// The connection layer's handling of what a server sends (messages 80..127) while our session
// channel (number 0) is opening and once it is open: global requests, channel opens from the
// server, confirmations and refusals, window adjustments, data and extended data against our
// window, EOF, CLOSE, requests (the exit report among them) and replies, for channel 0 and for
// channels that do not exist. The input is a message sequence; the connection ends after it,
// which must release the opener in every state (a hang here is a finding).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "message_sequence.hpp"
#include "ssh/channel.hpp"
#include "ssh/connection.hpp"

namespace {

// Takes every packet the client sends; tells when the channel open has gone out.
class SinkTransport : public vx::ssh::Transport {
 public:
  vx::Result<void> send(vx::Bytes payload) override {
    std::lock_guard lock(mu_);
    if (!payload.empty() && payload[0] == vx::ssh::kMsgChannelOpen) openSent_ = true;
    cv_.notify_all();
    return {};
  }
  vx::ByteView sessionId() const override { return {}; }
  std::optional<std::string> serverSigAlgs() const override { return std::nullopt; }
  void close() override {}
  void waitOpenSent() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return openSent_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool openSent_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx;
  SinkTransport transport;
  auto connection = ssh::makeConnectionLayer(transport);
  Result<std::unique_ptr<ssh::Session>> session = fail("not opened");
  std::thread opener([&] { session = connection->openSession(); });
  transport.waitOpenSent();  // channel 0 is in the table from here on

  for (ByteView m : fuzz::messageSequence(ByteView(data, size))) {
    // A failure ends the connection, as the transport's reader would.
    if (!connection->handleMessage(m)) break;
  }
  connection->handleClosed(Error("EOF", ErrorKind::Eof));
  opener.join();
  if (session) session->reset();
  connection.reset();
  return 0;
}
