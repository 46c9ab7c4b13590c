// The console on POSIX is the terminal on standard input; see console.hpp for the mapping of
// the Windows console modes onto terminal attributes.
#include "platform/console.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.hpp"

namespace vx::platform {

namespace {

Error plainSystemError(int code) { return Error(systemMessage(static_cast<unsigned long>(code))); }

int descriptor(intptr_t handle) { return handle < 0 ? -1 : static_cast<int>(handle); }

Result<void> setAttributes(int fd, const termios& t) {
  int r;
  do {
    r = ::tcsetattr(fd, TCSANOW, &t);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(plainSystemError(errno));
  return {};
}

class TerminalModeGuard : public ConsoleModeGuard {
 public:
  TerminalModeGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TerminalModeGuard() override { (void)setAttributes(fd_, saved_); }

 private:
  int fd_;
  termios saved_;
};

// Hidden read: no line editing and no echo, signals from the keyboard stay on, Enter
// arrives as CR. One byte is delivered as soon as it is typed.
termios hiddenReadAttributes(termios t) {
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL);
  t.c_lflag |= ISIG;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

// Raw input for the shell: every byte, Ctrl+C, Ctrl+D and Ctrl+Z included, goes to the
// server untranslated, and output is not post-processed.
termios rawAttributes(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

bool enabledChar(cc_t c) { return c != _POSIX_VDISABLE; }

// Terminal input for the hidden read: the erase key reads as 0x08 and the end-of-file key
// ends input, like the console's backspace and Ctrl+Z.
// It takes no more bytes from the terminal than asked for, so nothing typed ahead is lost
// when it is dropped.
class TerminalInput : public InputStream {
 public:
  TerminalInput(int fd, cc_t erase, cc_t eof) : fd_(fd), erase_(erase), eof_(eof) {}
  ~TerminalInput() override { ::close(fd_); }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (n == 0) return size_t{0};
    if (pending_ == 0) {
      ssize_t r;
      do {
        r = ::read(fd_, held_, n < sizeof held_ ? n : sizeof held_);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return std::unexpected(systemError("read", "stdin", errno));
      if (r == 0) return size_t{0};
      pending_ = static_cast<size_t>(r);
      offset_ = 0;
    }
    size_t i = 0;
    while (i < n && i < pending_) {
      uint8_t c = held_[offset_ + i];
      if (enabledChar(eof_) && c == eof_) {
        // Never delivered: stop before it, or report the end when it comes first.
        if (i == 0) {
          ++offset_;
          --pending_;
        }
        break;
      }
      buf[i] = (enabledChar(erase_) && c == erase_) ? 0x08 : c;
      ++i;
    }
    offset_ += i;
    pending_ -= i;
    return i;
  }

 private:
  int fd_;
  cc_t erase_, eof_;
  uint8_t held_[256];
  size_t offset_ = 0, pending_ = 0;
};

}  // namespace

bool isConsole(intptr_t handle) {
  termios t;
  int fd = descriptor(handle);
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

Result<std::unique_ptr<ConsoleModeGuard>> setConsoleInputMode(intptr_t handle, ConsoleInputMode mode) {
  int fd = descriptor(handle);
  termios saved;
  if (fd < 0) return std::unexpected(plainSystemError(EBADF));
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(plainSystemError(errno));
  termios wanted = mode == ConsoleInputMode::Raw ? rawAttributes(saved) : hiddenReadAttributes(saved);
  VX_TRY_VOID(setAttributes(fd, wanted));
  return std::make_unique<TerminalModeGuard>(fd, saved);
}

Result<std::unique_ptr<InputStream>> openConsoleInput(intptr_t handle) {
  int fd = descriptor(handle);
  if (fd < 0) return std::unexpected(plainSystemError(EBADF));
  termios t;
  if (::tcgetattr(fd, &t) != 0) return std::unexpected(plainSystemError(errno));
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(plainSystemError(errno));
  return std::make_unique<TerminalInput>(dup, t.c_cc[VERASE], t.c_cc[VEOF]);
}

Result<ConsoleSize> consoleSize(intptr_t handle) {
  int fd = descriptor(handle);
  winsize ws{};
  if (fd < 0) return std::unexpected(plainSystemError(EBADF));
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(plainSystemError(errno));
  // A terminal whose size was never set reports 0 x 0: no usable size.
  if (ws.ws_col == 0 || ws.ws_row == 0) return std::unexpected(Error("terminal size unknown"));
  return ConsoleSize{ws.ws_col, ws.ws_row};
}

}  // namespace vx::platform
