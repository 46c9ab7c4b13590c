// Windows error texts: FormatMessageW in English where available, else the system language,
// without the trailing period and line break.
#include "platform/system_error.hpp"

#include <windows.h>

#include "platform/wide_text.hpp"

namespace vx::platform {

// Tries US English first, then language 0, which lets FormatMessageW pick the system language. If
// both calls fail, including when a message is longer than the 512-character buffer, the text is
// "winapi error #" plus the code.
std::string systemMessage(unsigned long code) {
  wchar_t buf[512];
  DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           buf, 512, nullptr);
  if (n == 0) n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, buf, 512, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ' || buf[n - 1] == L'.')) --n;
  // The cast is sound because wchar_t is 16 bits on Windows; only the n characters left after
  // trimming are converted.
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

unsigned long lastErrorCode() { return GetLastError(); }

// Produces "op subject: message", for example "read /dev/stdin: " followed by the system text.
Error systemError(std::string_view op, std::string_view subject, unsigned long code) {
  std::string text(op);
  text += ' ';
  text.append(subject);
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text));
}

}  // namespace vx::platform
