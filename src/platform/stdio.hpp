// The program's standard streams. Standard input is a file whose operating-system handle some
// steps need (console test, console modes, console size); on Windows a console is read as
// UTF-16 and handed on as UTF-8, and Ctrl+Z ends input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::platform {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to n bytes; 0 means end of input. Errors read
  // "read <name>: <system message>".
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // True when a read can be slowed only by the device, never held up until another process
  // or the user acts (a regular file, the null device): such input may be read by a thread that must not
  // block indefinitely.
  virtual bool readsWithoutWaiting() const { return false; }
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> write(ByteView data) = 0;
  Result<void> write(std::string_view s) { return write(asBytes(s)); }
  // True when a write can be slowed only by the device, never held up by another process
  // or the user (a regular file, the null device): such output may be written by a thread
  // that must keep serving the connection.
  virtual bool writesWithoutWaiting() const { return false; }
};

// Standard input as a file: a stream plus the handle-based operations.
class StdinFile : public InputStream {
 public:
  // The native handle (HANDLE on Windows, file descriptor on Linux), or -1/null when absent.
  virtual intptr_t handle() const = 0;
};

StdinFile& standardInput();
OutputStream& standardOutput();
OutputStream& standardError();

// An output stream that collects bytes (tests, and buffered composition).
class StringOutput : public OutputStream {
 public:
  Result<void> write(ByteView data) override {
    text.append(asText(data));
    return {};
  }
  using OutputStream::write;
  std::string text;
};

}  // namespace vx::platform
