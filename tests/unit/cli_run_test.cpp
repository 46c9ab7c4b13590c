// The session driver up to the network: help and version, the target and user prompts with
// the shared prompt reader, and the order of the early failures.
#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <thread>

#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"

using namespace vx;

namespace {

// Serves a fixed text to the code under test, and its position lets a test check how many bytes
// were taken. Its handle of -1 names no open descriptor.
class PipedInput : public platform::StdinFile {
 public:
  explicit PipedInput(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(uint8_t* buf, size_t n) override {
    // Once the text is used up, k is 0 and the read returns 0 bytes, which the readers take as end
    // of input, never as an error.
    size_t k = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  intptr_t handle() const override { return -1; }
  size_t position() const { return pos_; }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// error() gives "" on success, so one string comparison covers both outcomes in the tables.
struct Outcome {
  Result<void> result;
  std::string out, err;
  std::string error() const { return result ? "" : result.error().text(); }
};

// Fresh out and err buffers on each call keep output from leaking between cases. The input object
// is passed in, so a test can reuse it to see whether any call read from it.
Outcome runWith(std::vector<std::string> args, platform::StdinFile& in) {
  platform::StringOutput out, err;
  auto r = cli::run(args, in, out, err);
  return {std::move(r), out.text, err.text};
}

}  // namespace

TEST(CliRun, HelpAndVersionNeedNothingElse) {
  PipedInput in("");
  // All three arguments are given, yet the output is exactly the help text. So help wins over
  // version, and the target is neither checked nor prompted for.
  auto help = runWith({"-version", "-help", "ignored-target"}, in);
  EXPECT_TRUE(help.result);
  EXPECT_EQ(help.out, cli::helpText());
  EXPECT_EQ(help.err, "");

  auto version = runWith({"-version"}, in);
  EXPECT_TRUE(version.result);
  EXPECT_EQ(version.out, cli::versionLine());
  // Position 0 after both calls shows that neither help nor version read any input.
  EXPECT_EQ(in.position(), 0u);
}

// With no arguments and piped input, the missing-target error comes without a prompt:
// "root@host\n" is never read. "-help -port 0" fails on the port, so option values are checked
// before help is acted on. "-h" returns kHelpRequested as an error.
TEST(CliRun, EarlyFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string input, error, out;
  } cases[] = {
      {{}, "root@host\n", "missing target; use vexlo-ssh.exe [user@]host", ""},
      {{""}, "", "missing target; use vexlo-ssh.exe [user@]host", ""},
      {{"  "}, "", "empty SSH target", ""},
      {{"-help", "-port", "0"}, "", "invalid port 0", ""},
      {{"-h"}, "", cli::kHelpRequested, ""},
      {{"@host"}, "", "empty user before @", ""},
      {{"host"}, "\n", "user cannot be empty", "User: "},
      {{"host"}, "", "user cannot be empty", "User: "},  // end of input is an empty answer
      {{"host:0"}, "", "invalid SSH port \"0\"", ""},
  };
  for (const auto& c : cases) {
    PipedInput in(c.input);
    auto o = runWith(c.args, in);
    EXPECT_EQ(o.error(), c.error) << c.args.size();
    EXPECT_EQ(o.out, c.out);
  }
}

TEST(CliRun, UserPromptReadsFromAPipeThroughTheSharedReader) {
  // The user's answer comes from the pipe even though it is no console; its reader's fill
  // takes the rest of the input with it.
  PipedInput in("  alice  \nsecret\n");
  auto o = runWith({"-password", "pw", "-insecure", "-timeout", "-1s", "127.0.0.1:1"}, in);
  EXPECT_EQ(o.out.rfind("User: ", 0), 0u) << o.out;
  EXPECT_NE(o.error(), "user cannot be empty");
  // 17 is the whole input: 10 bytes of "  alice  \n" plus 7 of "secret\n".
  EXPECT_EQ(in.position(), 17u);
}

TEST(CliRun, TargetPromptOnTerminal) {
  struct Case {
    std::string typed;
  } cases[] = {{"\n"}, {"   \n"}, {"\x04"}};  // empty line, blanks, end of input
  for (const auto& c : cases) {
    int master, slave;
    // A fresh pseudo-terminal for each case keeps bytes left over from one case out of the next.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    class Terminal : public platform::StdinFile {
     public:
      explicit Terminal(int fd) : fd_(fd) {}
      Result<size_t> read(uint8_t* buf, size_t n) override {
        ssize_t r = ::read(fd_, buf, n);
        if (r < 0) return fail("read failed");
        return static_cast<size_t>(r);
      }
      intptr_t handle() const override { return fd_; }
      int fd_;
    } terminal(slave);
    // The keys are queued before run starts. In canonical mode, "\x04" (the default end-of-file
    // key) at the start of a line makes the read return 0 bytes.
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    auto o = runWith({}, terminal);
    EXPECT_EQ(o.out, "SSH target ([user@]host): ");
    EXPECT_EQ(o.error(), "SSH target cannot be empty");
    close(master);
    close(slave);
  }
}
