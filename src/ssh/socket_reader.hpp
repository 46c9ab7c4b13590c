// A buffered byte source over a socket: packets and the identification line are read through
// it, so small reads cost no system call each. The end of the stream fails with "EOF".
#pragma once

#include <array>

#include "platform/socket.hpp"
#include "ssh/packet.hpp"

namespace vx::ssh {

class SocketReader final : public ByteSource {
 public:
  explicit SocketReader(platform::Socket& socket) : socket_(socket) {}

  Result<void> readFull(uint8_t* out, size_t n) override;
  // Bytes read from the socket so far.
  uint64_t bytesRead() const { return total_; }

 private:
  platform::Socket& socket_;
  std::array<uint8_t, 64 * 1024> buf_{};
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t total_ = 0;
};

}  // namespace vx::ssh
