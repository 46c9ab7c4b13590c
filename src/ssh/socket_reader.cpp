// Buffered socket reads; see socket_reader.hpp.
#include "ssh/socket_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vx::ssh {

Result<void> SocketReader::readFull(uint8_t* out, size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      // Large reads go straight to the caller's buffer.
      if (n >= buf_.size()) {
        VX_TRY(size_t got, socket_.read(out, n));
        if (got == 0) return fail(eofError());
        total_ += got;
        out += got;
        n -= got;
        continue;
      }
      VX_TRY(size_t got, socket_.read(buf_.data(), buf_.size()));
      if (got == 0) return fail(eofError());
      total_ += got;
      pos_ = 0;
      end_ = got;
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

}  // namespace vx::ssh
