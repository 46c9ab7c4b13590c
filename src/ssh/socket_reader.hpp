// A buffered byte source over a socket: packets and the identification line are read through
// it, so small reads cost no system call each, and packets are decrypted where they lie in
// its buffer. The end of the stream fails with "EOF".
#pragma once

#include <functional>

#include "platform/socket.hpp"
#include "ssh/packet.hpp"

namespace vx::ssh {

class SocketReader final : public ByteSource {
 public:
  // What one socket read asks for: a few packets of the usual size at a time.
  static constexpr size_t kReadSize = 128 * 1024;

  explicit SocketReader(platform::Socket& socket) : socket_(socket) {}

  Result<void> readFull(uint8_t* out, size_t n) override;
  Result<uint8_t*> peek(size_t n) override;
  void consume(size_t n) override;
  // Bytes read from the socket so far.
  uint64_t bytesRead() const { return total_; }
  // Runs before every socket read, that is whenever everything read so far has been handed
  // on and the next read may block: the owner wakes whoever waits for what it delivered.
  void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }

 private:
  // Reads until at least n bytes follow pos_.
  Result<void> fill(size_t n);

  platform::Socket& socket_;
  Bytes buf_;
  size_t pos_ = 0;  // first byte not consumed
  size_t end_ = 0;  // end of the bytes read
  uint64_t total_ = 0;
  std::function<void()> beforeRead_;
};

}  // namespace vx::ssh
