// readSecret on a real pseudo-terminal: echo off, the erase and end-of-file keys, Enter as CR,
// the terminal attributes restored exactly, one line feed after the read; and the raw mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "console/prompt.hpp"
#include "console/terminal.hpp"

using namespace vx;
using namespace vx::console;

namespace {

// The code under test reads and tests the slave side, while the test types keys and reads the echo
// through the master. The window size is set at creation for the size check, and a failed openpty
// throws.
class Pty : public platform::StdinFile {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 30;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  }
  ~Pty() override {
    ::close(master);
    ::close(slave);
  }
  Result<size_t> read(uint8_t* buf, size_t n) override {
    ssize_t r = ::read(slave, buf, n);
    if (r < 0) return fail("read failed");
    return static_cast<size_t>(r);
  }
  intptr_t handle() const override { return slave; }

  termios attributes() const {
    termios t;
    tcgetattr(slave, &t);
    return t;
  }
  // Waits until the reader has switched the terminal out of canonical mode, then types.
  // The keys are typed in any case, so the reader never waits forever.
  bool typeWhenHidden(const std::string& keys) {
    // This polls up to 10000 times at 2 ms, about 20 s. Keys written before canonical mode is off
    // would be line-edited and echoed by the terminal itself.
    for (int i = 0; i < 10000 && (attributes().c_lflag & ICANON); ++i) usleep(2000);
    bool hidden = !(attributes().c_lflag & ICANON);
    // The result is false on a short write or if the mode never changed, but the keys are written
    // either way.
    return ::write(master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()) && hidden;
  }
  // What the terminal showed (its echo), without waiting.
  std::string echoed() {
    std::string out;
    pollfd p{master, POLLIN, 0};
    char buf[256];
    // Each poll waits at most 50 ms, so collection stops once the echo goes quiet, or on a read of
    // 0 or an error.
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }

  int master = -1, slave = -1;
};

// Compares field by field: the four flag words, the whole control-character array, and both
// speeds.
bool sameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

struct SecretOutcome {
  Result<SecretString> result;
  std::string out;
  std::string echoed;
  bool restored;
};

// readSecret blocks on the slave, so it runs on its own thread while this one types. The echo and
// the attributes are read only after the join, once the reader has finished and restored the
// terminal.
SecretOutcome hiddenRead(const std::string& keys) {
  Pty pty;
  termios before = pty.attributes();
  platform::StringOutput out;
  // The result starts as a failure, so an outcome the thread never set shows as "not run".
  Result<SecretString> result = fail("not run");
  std::thread reader([&] { result = readSecret(pty, out, "Password: "); });
  EXPECT_TRUE(pty.typeWhenHidden(keys)) << "the terminal never left canonical mode";
  reader.join();
  return {std::move(result), out.text, pty.echoed(), sameAttributes(before, pty.attributes())};
}

}  // namespace

TEST(ConsoleSecret, HiddenReadOnTerminal) {
  // The erase and end-of-file keys are taken from a fresh terminal's defaults, so the cases type
  // whatever keys the terminal actually uses.
  const termios t = Pty().attributes();
  const std::string erase(1, static_cast<char>(t.c_cc[VERASE]));
  const std::string eof(1, static_cast<char>(t.c_cc[VEOF]));
  struct Case {
    std::string keys, secret, error;
  } cases[] = {
      {"ab" + erase + "c\r", "ac", ""},
      {"ab\x08" "c\r", "ac", ""},
      {erase + "x\r", "x", ""},
      {"a\nb\r", "ab", ""},  // Ctrl+J is ignored
      {"\r", "", ""},
      {"  blanks  \r", "  blanks  ", ""},
      {"a" + erase + eof, "", "read secret: EOF"},
      {eof, "", "read secret: EOF"},
      {"abc" + eof, "abc", ""},
  };
  // On a terminal, end of input is wrapped as "read secret: EOF" and keeps the Eof kind. Even on
  // error, the output is the prompt plus one line feed.
  for (const auto& c : cases) {
    auto o = hiddenRead(c.keys);
    if (c.error.empty()) {
      ASSERT_TRUE(o.result) << c.keys << ": " << o.result.error().text();
      EXPECT_EQ(std::string(o.result->data(), o.result->size()), c.secret);
    } else {
      ASSERT_FALSE(o.result) << c.keys;
      EXPECT_EQ(o.result.error().text(), c.error);
      EXPECT_TRUE(o.result.error().is(ErrorKind::Eof));
    }
    EXPECT_EQ(o.out, "Password: \n") << "prompt, then exactly one line feed";
    EXPECT_EQ(o.echoed, "") << "nothing is echoed";
    EXPECT_TRUE(o.restored) << "terminal attributes restored bit for bit";
  }
}

TEST(ConsoleTerminal, ConsoleTestSizeAndRawMode) {
  Pty pty;
  EXPECT_TRUE(isConsole(pty));
  auto size = consoleSize(pty);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (TerminalSize{120, 30}));

  termios before = pty.attributes();
  {
    // The guard restores the saved attributes when it leaves this scope, which the check after the
    // block confirms.
    auto guard = enableRawMode(pty);
    ASSERT_TRUE(guard);
    termios raw = pty.attributes();
    // Raw mode clears canonical input, echo, signal keys, extended input, CR-to-LF translation,
    // flow control and output processing.
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    // Ctrl+C, Ctrl+D and Ctrl+Z arrive as bytes.
    ASSERT_EQ(::write(pty.master, "\x03\x04\x1a\r", 4), 4);
    uint8_t buf[8];
    size_t got = 0;
    // A raw read may return fewer bytes than are queued, so reads repeat until all four have
    // arrived.
    while (got < 4) {
      auto n = pty.read(buf + got, sizeof buf - got);
      ASSERT_TRUE(n && *n > 0);
      got += *n;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "\x03\x04\x1a\r");
  }
  EXPECT_TRUE(sameAttributes(before, pty.attributes()));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  class Pipe : public platform::StdinFile {
   public:
    explicit Pipe(int fd) : fd_(fd) {}
    // Only the descriptor matters here; the pipe is never read.
    Result<size_t> read(uint8_t*, size_t) override { return size_t{0}; }
    intptr_t handle() const override { return fd_; }
    int fd_;
  } notConsole(fds[0]);
  EXPECT_FALSE(isConsole(notConsole));
  EXPECT_FALSE(consoleSize(notConsole));
  auto raw = enableRawMode(notConsole);
  ASSERT_FALSE(raw);
  // Raw mode on a pipe fails with the system's "not a terminal" message.
  EXPECT_EQ(raw.error().text(), std::strerror(ENOTTY));
  close(fds[0]);
  close(fds[1]);
}
