// UTF-16 <-> UTF-8 conversion for the Windows console and Windows path names. Kept free of
// system calls so it is checked on every host. Unpaired surrogates and invalid UTF-8 bytes
// become U+FFFD; a conversion that may be continued by the next chunk keeps its unfinished
// tail (a high surrogate, or the first bytes of a UTF-8 sequence) for the next call.
#pragma once

#include <string>
#include <string_view>

namespace vx::platform {

class Utf16Decoder {
 public:
  // Appends the UTF-8 form of `units` to `out`. A high surrogate at the very end is held back
  // for the next call unless `final` is set.
  void decode(std::u16string_view units, std::string& out, bool final = false);
  bool holding() const { return pendingHigh_ != 0; }

 private:
  char16_t pendingHigh_ = 0;
};

class Utf8Decoder {
 public:
  // Appends the UTF-16 form of `bytes` to `out`. An incomplete sequence at the very end is
  // held back for the next call unless `final` is set.
  void decode(std::string_view bytes, std::u16string& out, bool final = false);

 private:
  std::string pending_;
};

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

}  // namespace vx::platform
