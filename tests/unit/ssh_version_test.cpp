// The server identification read over a real socket pair: skipped lines, the 255-byte limit,
// one CR removed, "EOF", and nothing read past the line.
#include <gtest/gtest.h>

#include <thread>

#include "platform/socket.hpp"
#include "ssh/socket_reader.hpp"
#include "ssh/version.hpp"

namespace vx::ssh {
namespace {

struct Outcome {
  Result<std::string> version;
  std::string after;  // what the source still yields after the line
};

// Sends `input` from the far end of a socket pair, then closes it.
Outcome readVersionFrom(const std::string& input) {
  auto pair = platform::socketPair();
  EXPECT_TRUE(pair);
  auto& [near, far] = *pair;
  std::thread writer([&, f = far.get()] {
    (void)f->writeAll(asBytes(input));
    f->shutdown();
  });
  SocketReader reader(*near);
  Outcome out{readServerVersion(reader), ""};
  uint8_t b;
  while (reader.readFull(&b, 1)) out.after.push_back(static_cast<char>(b));
  writer.join();
  return out;
}

TEST(VersionTest, ReadsTheServerLine) {
  std::string longBanner(240, 'x');
  struct Case {
    std::string input, want, after;
  };
  std::vector<Case> cases = {
      {"SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2", ""},
      {"SSH-2.0-bare\n", "SSH-2.0-bare", ""},
      {"SSH-1.99-old\r\n", "SSH-1.99-old", ""},
      {"welcome\r\nplease wait\n\nSSH-2.0-srv\r\n", "SSH-2.0-srv", ""},
      {"xSSH-2.0-no\nSSH-2.0-yes\n", "SSH-2.0-yes", ""},
      {"SSH-2.0-cr\r\r\n", "SSH-2.0-cr\r", ""},
      {"SSH-2.0-with comment text\r\n", "SSH-2.0-with comment text", ""},
      // The first packet may arrive in the same segment; it stays in the source.
      {std::string("SSH-2.0-srv\r\n\x00\x00\x01\x0c", 17), "SSH-2.0-srv", std::string("\x00\x00\x01\x0c", 4)},
  };
  // The line feed ending the identification as the 255th byte is still accepted.
  cases.push_back({std::string(249, 'y') + "\n" + "SSH-\n", "SSH-", ""});
  for (const auto& c : cases) {
    Outcome o = readVersionFrom(c.input);
    ASSERT_TRUE(o.version) << c.input << ": " << o.version.error().text();
    EXPECT_EQ(*o.version, c.want);
    EXPECT_EQ(o.after, c.after);
  }
}

TEST(VersionTest, RefusesOverflowAndEndOfStream) {
  struct Case {
    std::string input, error;
  };
  std::vector<Case> cases = {
      {std::string(255, 'a'), "ssh: overflow reading version string"},
      {std::string(300, 'a') + "\nSSH-2.0-late\r\n", "ssh: overflow reading version string"},
      // The identification's own line feed would be byte 256.
      {std::string(250, 'y') + "\n" + "SSH-\n", "ssh: overflow reading version string"},
      {std::string(254, 'a'), "EOF"},
      {"", "EOF"},
      {"SSH-2.0-unterminated", "EOF"},
  };
  for (const auto& c : cases) {
    Outcome o = readVersionFrom(c.input);
    ASSERT_FALSE(o.version) << c.input.size();
    EXPECT_EQ(o.version.error().text(), c.error) << c.input.size();
  }
}

}  // namespace
}  // namespace vx::ssh
