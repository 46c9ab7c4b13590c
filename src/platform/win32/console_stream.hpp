// Reading a Windows console handle as a byte stream (used by standard input on a console and
// by the hidden read): ReadConsoleW, UTF-16 to UTF-8, and Ctrl+Z (0x1A) ends input: the bytes
// of one read stop before it and the read that meets it first reports end of input.
#pragma once

#include <windows.h>

#include <string>

#include "platform/stdio.hpp"
#include "platform/wide_text.hpp"

namespace vx::platform::win32 {

class ConsoleStream {
 public:
  // `name` appears in read errors ("read <name>: <message>").
  ConsoleStream(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;
  ~ConsoleStream();

  Result<size_t> read(uint8_t* buf, size_t n);

 private:
  HANDLE handle_;
  std::string name_;
  Utf16Decoder decoder_;
  std::string bytes_;  // converted bytes not yet handed out
  size_t offset_ = 0;
};

}  // namespace vx::platform::win32
