// Hidden read byte rules; see hidden_read.hpp. Backspace works on bytes: after a character
// of several UTF-8 bytes one backspace removes only its last byte.
#include "console/hidden_read.hpp"

namespace vx::console {

Result<SecretString> readHiddenBytes(platform::InputStream& console) {
  SecretString held;
  for (;;) {
    uint8_t c = 0;
    VX_TRY(size_t n, console.read(&c, 1));
    if (n == 0) {
      if (!held.empty()) return held;
      return fail(eofError());
    }
    switch (c) {
      case 0x08:
        if (!held.empty()) held.pop_back();
        break;
      case '\n':
        break;
      case '\r':
        return held;
      default:
        held.push_back(static_cast<char>(c));
    }
    secureWipe(&c, 1);
  }
}

}  // namespace vx::console
