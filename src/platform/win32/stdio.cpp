// Windows standard streams. Standard input on a console is read with ReadConsoleW and handed
// on as UTF-8 (Ctrl+Z ends input); otherwise ReadFile, where a closed pipe is the end of input.
// Output to a console is converted from UTF-8 and written with WriteConsoleW, so remote UTF-8
// text shows whatever the console's code page; other output goes out byte for byte.
#include "platform/stdio.hpp"

#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/system_error.hpp"
#include "platform/wide_text.hpp"
#include "platform/win32/console_stream.hpp"

namespace vx::platform {

namespace {

bool validHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A file on a disk: pipes, consoles and other character devices can make a caller wait for
// someone else.
bool diskFile(HANDLE h) { return validHandle(h) && GetFileType(h) == FILE_TYPE_DISK; }

bool consoleHandle(HANDLE h) {
  DWORD mode;
  return validHandle(h) && GetConsoleMode(h, &mode);
}

class WindowsInput : public StdinFile {
 public:
  WindowsInput() : handle_(GetStdHandle(STD_INPUT_HANDLE)) {
    if (consoleHandle(handle_)) console_ = std::make_unique<win32::ConsoleStream>(handle_, "/dev/stdin");
  }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (!validHandle(handle_)) return std::unexpected(systemError("read", "/dev/stdin", ERROR_INVALID_HANDLE));
    if (console_) return console_->read(buf, n);
    DWORD got = 0;
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(handle_, buf, want, &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
      return std::unexpected(systemError("read", "/dev/stdin", e));
    }
    return static_cast<size_t>(got);
  }

  intptr_t handle() const override { return validHandle(handle_) ? reinterpret_cast<intptr_t>(handle_) : -1; }
  bool readsWithoutWaiting() const override { return diskFile(handle_); }

 private:
  HANDLE handle_;
  std::unique_ptr<win32::ConsoleStream> console_;
};

class WindowsOutput : public OutputStream {
 public:
  WindowsOutput(DWORD which, const char* name)
      : handle_(GetStdHandle(which)), console_(consoleHandle(handle_)), name_(name) {}

  Result<void> write(ByteView data) override {
    std::lock_guard lock(mu_);
    if (!validHandle(handle_)) return std::unexpected(systemError("write", name_, ERROR_INVALID_HANDLE));
    if (console_) {
      std::u16string wide;
      decoder_.decode(asText(data), wide);
      size_t done = 0;
      while (done < wide.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
        DWORD written = 0;
        if (!WriteConsoleW(handle_, reinterpret_cast<const wchar_t*>(wide.data()) + done, chunk, &written, nullptr))
          return std::unexpected(systemError("write", name_, GetLastError()));
        if (written == 0) return std::unexpected(systemError("write", name_, ERROR_WRITE_FAULT));
        done += written;
      }
      return {};
    }
    size_t done = 0;
    while (done < data.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 0x40000000));
      DWORD written = 0;
      if (!WriteFile(handle_, data.data() + done, chunk, &written, nullptr))
        return std::unexpected(systemError("write", name_, GetLastError()));
      done += written;
    }
    return {};
  }
  using OutputStream::write;
  bool writesWithoutWaiting() const override { return !console_ && diskFile(handle_); }

 private:
  HANDLE handle_;
  bool console_;
  const char* name_;
  Utf8Decoder decoder_;
  std::mutex mu_;
};

}  // namespace

StdinFile& standardInput() {
  static WindowsInput in;
  return in;
}

OutputStream& standardOutput() {
  static WindowsOutput out(STD_OUTPUT_HANDLE, "/dev/stdout");
  return out;
}

OutputStream& standardError() {
  static WindowsOutput err(STD_ERROR_HANDLE, "/dev/stderr");
  return err;
}

}  // namespace vx::platform
