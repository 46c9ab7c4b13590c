// The Windows console input handle: GetConsoleMode/SetConsoleMode for the two input modes,
// DuplicateHandle for the hidden read's stream, GetConsoleScreenBufferInfo for the size.
#include "platform/console.hpp"

#include <windows.h>

#include "platform/system_error.hpp"
#include "platform/win32/console_stream.hpp"

namespace vx::platform {

namespace {

HANDLE toHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Both -1 and 0 count as absent, matching the two "no handle" values StdinFile::handle may give.
bool validHandle(intptr_t h) { return h != -1 && h != 0; }
// Must be called straight after the failing call, before anything else can overwrite GetLastError.
Error lastError() { return Error(systemMessage(GetLastError())); }

constexpr DWORD kProcessedInput = 0x0001;     // ENABLE_PROCESSED_INPUT
constexpr DWORD kLineInput = 0x0002;          // ENABLE_LINE_INPUT
constexpr DWORD kEchoInput = 0x0004;          // ENABLE_ECHO_INPUT
constexpr DWORD kVirtualTerminalInput = 0x0200;  // ENABLE_VIRTUAL_TERMINAL_INPUT

class WindowsModeGuard : public ConsoleModeGuard {
 public:
  WindowsModeGuard(HANDLE h, DWORD saved) : handle_(h), saved_(saved) {}
  // Restores the mode read before the change; a failing restore is not reported.
  ~WindowsModeGuard() override { SetConsoleMode(handle_, saved_); }

 private:
  HANDLE handle_;
  DWORD saved_;
};

// The stream owns the duplicate handle and closes it when dropped.
class DuplicateConsoleInput : public InputStream {
 public:
  // The stream reads through the duplicate, so closing it never affects the original standard
  // input handle.
  explicit DuplicateConsoleInput(HANDLE dup) : dup_(dup), stream_(dup, "stdin") {}
  ~DuplicateConsoleInput() override { CloseHandle(dup_); }
  Result<size_t> read(uint8_t* buf, size_t n) override { return stream_.read(buf, n); }

 private:
  HANDLE dup_;
  win32::ConsoleStream stream_;
};

Result<ConsoleSize> windowOf(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(h, &info)) return std::unexpected(lastError());
  // srWindow edges are inclusive, hence the +1: Left 0 and Right 119 give 120 columns.
  int16_t columns = static_cast<int16_t>(info.srWindow.Right - info.srWindow.Left + 1);
  int16_t rows = static_cast<int16_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
  return ConsoleSize{columns, rows};
}

}  // namespace

bool isConsole(intptr_t handle) {
  DWORD mode;
  // GetConsoleMode succeeds only on a console handle, so pipes and files answer false.
  return validHandle(handle) && GetConsoleMode(toHandle(handle), &mode);
}

Result<std::unique_ptr<ConsoleModeGuard>> setConsoleInputMode(intptr_t handle, ConsoleInputMode mode) {
  if (!validHandle(handle)) return std::unexpected(Error(systemMessage(ERROR_INVALID_HANDLE)));
  HANDLE h = toHandle(handle);
  DWORD saved;
  if (!GetConsoleMode(h, &saved)) return std::unexpected(lastError());
  DWORD wanted;
  if (mode == ConsoleInputMode::Raw) {
    // Raw drops processed, line and echo input, so Ctrl+C and editing keys arrive as input, and
    // adds virtual-terminal input so special keys come as escape sequences.
    wanted = (saved & ~(kProcessedInput | kLineInput | kEchoInput)) | kVirtualTerminalInput;
  } else {
    // The other mode keeps processed input, so Ctrl+C is still handled by the system, while line
    // buffering and echo are turned off.
    wanted = (saved & ~(kLineInput | kEchoInput)) | kProcessedInput;
  }
  if (!SetConsoleMode(h, wanted)) return std::unexpected(lastError());
  return std::make_unique<WindowsModeGuard>(h, saved);
}

Result<std::unique_ptr<InputStream>> openConsoleInput(intptr_t handle) {
  if (!validHandle(handle)) return std::unexpected(Error(systemMessage(ERROR_INVALID_HANDLE)));
  HANDLE self = GetCurrentProcess();
  HANDLE dup = nullptr;
  // The duplicate has the same access and is not inheritable; the returned stream owns and closes
  // it.
  if (!DuplicateHandle(self, toHandle(handle), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return std::unexpected(lastError());
  return std::make_unique<DuplicateConsoleInput>(dup);
}

Result<ConsoleSize> consoleSize(intptr_t handle) {
  if (!validHandle(handle)) return std::unexpected(Error(systemMessage(ERROR_INVALID_HANDLE)));
  auto size = windowOf(toHandle(handle));
  if (size) return size;
  // The screen buffer query needs an output handle; an input handle is answered through the
  // console's active screen buffer.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  // When no console output buffer can be opened, the first query's error is returned.
  if (out == INVALID_HANDLE_VALUE) return size;
  auto fromOutput = windowOf(out);
  CloseHandle(out);
  return fromOutput;
}

}  // namespace vx::platform
