// Buffered line reader; see line_reader.hpp.
#include "console/line_reader.hpp"

#include <algorithm>

namespace vx::console {

// Wipes the whole buffer, including bytes read past the last returned line, which are dropped
// along with the reader.
LineReader::~LineReader() { secureWipe(buf_.data(), buf_.size()); }

Result<SecretString> LineReader::readUntilNewline(bool* eof) {
  SecretString line;
  *eof = false;
  for (;;) {
    if (start_ == end_) {
      start_ = end_ = 0;
      auto n = in_.read(buf_.data(), buf_.size());
      if (!n) return std::unexpected(std::move(n).error());  // the partial line is wiped with `line`
      if (*n == 0) {
        *eof = true;
        return line;
      }
      end_ = *n;
    }
    auto* first = buf_.data() + start_;
    auto* last = buf_.data() + end_;
    auto* nl = std::find(first, last, uint8_t{'\n'});
    // take counts the bytes through the line feed. With "ab\ncd" held, take is 3 and start_ moves
    // to 3. Without a line feed every held byte is taken and the loop refills.
    size_t take = static_cast<size_t>(nl - first) + (nl != last ? 1 : 0);
    line.append(reinterpret_cast<const char*>(first), take);
    secureWipe(first, take);
    start_ += take;
    if (nl != last) return line;
  }
}

}  // namespace vx::console
