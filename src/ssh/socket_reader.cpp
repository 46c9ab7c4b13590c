// Buffered socket reads; see socket_reader.hpp.
#include "ssh/socket_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vx::ssh {

Result<void> SocketReader::fill(size_t n) {
  if (end_ - pos_ >= n) return {};
  if (buf_.size() - pos_ < n) {
    // Not enough room after the unconsumed bytes: move them to the front, in a larger buffer
    // if a packet needs it (the packet length limit bounds that).
    size_t kept = end_ - pos_;
    if (buf_.size() < n) {
      Bytes bigger(std::max(n, kReadSize));
      if (kept) std::memcpy(bigger.data(), buf_.data() + pos_, kept);
      buf_.swap(bigger);
    } else if (kept) {
      std::memmove(buf_.data(), buf_.data() + pos_, kept);
    }
    pos_ = 0;
    end_ = kept;
  }
  while (end_ - pos_ < n) {
    if (beforeRead_) beforeRead_();
    VX_TRY(size_t got, socket_.read(buf_.data() + end_, buf_.size() - end_));
    if (got == 0) return fail(eofError());
    end_ += got;
    total_ += got;
  }
  return {};
}

Result<uint8_t*> SocketReader::peek(size_t n) {
  if (pos_ == end_) pos_ = end_ = 0;  // all consumed: the whole buffer is free again
  VX_TRY_VOID(fill(n));
  return buf_.data() + pos_;
}

void SocketReader::consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

Result<void> SocketReader::readFull(uint8_t* out, size_t n) {
  while (n > 0) {
    size_t take = std::min(n, kReadSize);
    VX_TRY(uint8_t* p, peek(take));
    std::memcpy(out, p, take);
    consume(take);
    out += take;
    n -= take;
  }
  return {};
}

}  // namespace vx::ssh
