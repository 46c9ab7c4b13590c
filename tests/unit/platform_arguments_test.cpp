// Splitting a Windows command line into arguments.
#include <gtest/gtest.h>

#include "platform/arguments.hpp"
#include "util/text.hpp"

using vx::platform::splitWindowsCommandLine;

// Each case pairs a raw command line with the argument vector the splitter must return. The cases
// cover quoting, runs of spaces and tabs, and backslashes. Backslashes stay as typed unless a run
// of them ends at a quote: three then give one backslash and a literal quote, two give one
// backslash and close the quoted part.
TEST(PlatformArguments, WindowsCommandLine) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"vexlo-ssh.exe", {"vexlo-ssh.exe"}},
      {"\"C:\\Program Files\\vx.exe\" -help", {"C:\\Program Files\\vx.exe", "-help"}},
      {"vx.exe  -port\t2222   root@host  ", {"vx.exe", "-port", "2222", "root@host"}},
      {"vx.exe -command \"uname -a\" h", {"vx.exe", "-command", "uname -a", "h"}},
      {"vx.exe -key D:\\keys\\id_ed25519", {"vx.exe", "-key", "D:\\keys\\id_ed25519"}},
      {"vx.exe a\\\\\\\"b", {"vx.exe", "a\\\"b"}},    // 3 backslashes + quote: \ and "
      {"vx.exe \"a\\\\\" b", {"vx.exe", "a\\", "b"}},  // 2 backslashes + quote: \ and end
      {"vx.exe \"\"", {"vx.exe", ""}},                  // an empty argument
      {"vx.exe \"say \"\"hi\"\"\"", {"vx.exe", "say \"hi\""}},
      {"vx.exe ab\"c d\"e", {"vx.exe", "abc de"}},
      {"vx.exe -password \"p\xc3\xa4ss word\"", {"vx.exe", "-password", "p\xc3\xa4ss word"}},
      {"vx.exe \"unterminated arg", {"vx.exe", "unterminated arg"}},
      {"vx.exe trailing\\", {"vx.exe", "trailing\\"}},
  };
  // Streaming the line into the failure message makes a mismatch name the case that broke.
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
}
