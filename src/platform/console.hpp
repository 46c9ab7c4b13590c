// Console services on the standard input handle: the console test, the two input modes the
// program switches to (hidden read, raw shell input) behind a guard that restores the saved
// mode, a console input stream on a duplicate handle, and the visible window size.
//
// Windows: GetConsoleMode/SetConsoleMode on the input handle; DuplicateHandle + ReadConsoleW
// (UTF-16 to UTF-8, Ctrl+Z ends input); GetConsoleScreenBufferInfo's srWindow.
// Linux: the terminal's attributes (tcgetattr/tcsetattr); the hidden read turns off ICANON,
// ECHO and ICRNL and keeps ISIG; the console stream turns the erase character into 0x08 and
// the end-of-file character into the end of input; TIOCGWINSZ.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stdio.hpp"
#include "util/error.hpp"

namespace vx::platform {

// GetConsoleMode succeeds on the handle (Linux: tcgetattr). A missing handle is no console.
bool isConsole(intptr_t handle);

enum class ConsoleInputMode {
  // Line input and echo off, processed input (Ctrl+C interrupts) on, other flags kept.
  HiddenRead,
  // Line input, echo and processed input off, virtual-terminal input on: every key is
  // delivered as typed, Ctrl+C included.
  Raw,
};

// Holds the saved mode and writes it back when dropped (a failure then is ignored).
class ConsoleModeGuard {
 public:
  virtual ~ConsoleModeGuard() = default;
};

// Reads the current mode, then sets `mode` derived from it. On failure nothing was changed
// and the error is the system's message alone.
Result<std::unique_ptr<ConsoleModeGuard>> setConsoleInputMode(intptr_t handle,
                                                              ConsoleInputMode mode);

// An input stream named "stdin" on a duplicate of the handle; the duplicate is closed when
// the stream is dropped. Reads deliver UTF-8; the console's end-of-input key (Ctrl+Z;
// the terminal's EOF character) is never delivered: the bytes of one read stop before it and
// a read that meets it first reports end of input (0). Errors read "read stdin: <message>".
Result<std::unique_ptr<InputStream>> openConsoleInput(intptr_t handle);

struct ConsoleSize {
  int columns = 0;
  int rows = 0;
};
// The visible window of the console that the handle belongs to.
Result<ConsoleSize> consoleSize(intptr_t handle);

}  // namespace vx::platform
