// Console byte stream; see console_stream.hpp.
#include "platform/win32/console_stream.hpp"

#include <algorithm>
#include <vector>

#include "platform/system_error.hpp"
#include "util/secret.hpp"

namespace vx::platform::win32 {

namespace {
// ReadConsoleW refuses very large requests; stay well below its limit.
constexpr size_t kMaxUnits = 8192;
}  // namespace

ConsoleStream::~ConsoleStream() { secureWipe(bytes_.data(), bytes_.size()); }

Result<size_t> ConsoleStream::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (offset_ >= bytes_.size()) {
    // Ask for no more characters than bytes were asked for, so nothing typed ahead is taken
    // from the console beyond what the caller can use.
    size_t want = std::min(n, kMaxUnits);
    std::vector<wchar_t> units(want);
    DWORD got = 0;
    if (!ReadConsoleW(handle_, units.data(), static_cast<DWORD>(want), &got, nullptr)) {
      return std::unexpected(systemError("read", name_, GetLastError()));
    }
    secureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
    offset_ = 0;
    decoder_.decode(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), got), bytes_);
    secureWipe(units.data(), units.size() * sizeof(wchar_t));
    if (got == 0) break;
  }
  size_t i = 0;
  while (i < n && offset_ + i < bytes_.size()) {
    uint8_t c = static_cast<uint8_t>(bytes_[offset_ + i]);
    if (c == 0x1A) {
      if (i == 0) ++offset_;  // consumed: this read reports the end of input
      break;
    }
    buf[i++] = c;
  }
  offset_ += i;
  return i;
}

}  // namespace vx::platform::win32
