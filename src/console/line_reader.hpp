// Buffered line reader over an input stream: 4096-byte fills, so it may hold bytes beyond the
// line it returns. Bytes it still holds are lost when it is dropped; every question of the
// program makes its own reader on purpose (see prompt.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/stdio.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::console {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit LineReader(platform::InputStream& in) : in_(in) {}
  ~LineReader();

  // Reads up to and including the first line feed. At end of input returns what was read
  // (possibly nothing) and sets *eof. A read error drops the partial line.
  Result<SecretString> readUntilNewline(bool* eof);

 private:
  platform::InputStream& in_;
  std::array<uint8_t, kBufferSize> buf_{};
  size_t start_ = 0, end_ = 0;
};

}  // namespace vx::console
