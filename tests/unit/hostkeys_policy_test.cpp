// The host key check as the SSH layer sees it: verification off, the trust question and its
// answers, -accept-new, changed and revoked keys, saving, re-keying within one run, and the
// preparation errors of building the check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "hostkeys/host_key_callback.hpp"
#include "hostkeys/key_text.hpp"
#include "hostkeys_test_support.hpp"

using namespace vx;
using namespace vx::hostkeys;
using namespace vx::hostkeys::testing;

namespace {

// Keys a and b are generated once for the suite. Each test gets a fresh directory, and each
// build() call replaces the fake input, so an earlier build's unread input never carries over.
class PolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ScratchDir;
    a_ = keygen(*keys_ / "a");
    b_ = keygen(*keys_ / "b");
  }
  static void TearDownTestSuite() { delete keys_; }

  // Builds a check with verification on, reading input from the given text. On failure it records
  // the error and returns an empty check.
  ssh::HostKeyCheck build(const std::string& input, bool acceptNew = false) {
    in_ = std::make_unique<FakeStdin>(input);
    auto check = hostKeyCallback(*in_, out_, err_, path_, false, acceptNew);
    EXPECT_TRUE(check) << check.error().text();
    return check ? *check : ssh::HostKeyCheck();
  }
  // Runs the check for the given dial host with a fixed remote address. It returns "accepted" or
  // the error text, so tests can compare outcomes as strings.
  std::string call(const ssh::HostKeyCheck& check, const std::string& host,
                   const std::string& keyLine) {
    auto r = check(host, "127.0.0.1:5555", *parseLine(keyLine));
    return r ? "accepted" : r.error().text();
  }
  // Takes the second word of the ssh-keygen output.
  static std::string fingerprintOf(const std::string& keyPath) {
    // ssh-keygen -l prints "bits SHA256:... comment (type)".
    auto words = split(capture("ssh-keygen -l -E sha256 -f '" + keyPath + ".pub'"), ' ');
    EXPECT_GE(words.size(), 2u);
    return words.size() >= 2 ? words[1] : "";
  }

  static inline ScratchDir* keys_;
  static inline std::string a_, b_;
  ScratchDir dir_;
  std::string path_ = dir_ / "kh";
  std::unique_ptr<FakeStdin> in_;
  platform::StringOutput out_, err_;
};

}  // namespace

// With the fifth argument true, a warning is printed once, every key is accepted without a prompt,
// and the file is never created.
TEST_F(PolicyTest, InsecureAcceptsAllAndLeavesTheFileAlone) {
  FakeStdin in("");
  auto check = hostKeyCallback(in, out_, err_, path_, true, false);
  ASSERT_TRUE(check);
  EXPECT_EQ(err_.text, "WARNING: host key verification is disabled.\n");
  EXPECT_TRUE((*check)("h:22", "127.0.0.1:1", *parseLine(a_)));
  EXPECT_TRUE((*check)("h:22", "127.0.0.1:1", *parseLine(b_)));
  EXPECT_EQ(out_.text, "");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(PolicyTest, TrustQuestionAnswers) {
  std::string fp = fingerprintOf(*keys_ / "a");
  // "SHA256:" plus 43 unpadded base64 characters of the 32-byte digest makes 50.
  ASSERT_EQ(fp.size(), 50u);
  // Accepted answers are "yes" or "y" in any letter case, with surrounding blanks, a carriage
  // return or no line feed. A partial word, extra words, "no", an empty line and end of input all
  // refuse.
  struct Case { std::string input; bool trusted; } cases[] = {
      {"yes\n", true},  {"y\n", true},   {"YES\n", true},    {"Y\r\n", true},
      {"  yes \t\n", true}, {"yes", true}, {"yE\xC5\xBF\n", true}, {"ye\n", false},    {"yes please\n", false},
      {"no\n", false},  {"n\n", false},  {"\n", false},      {"", false},
  };
  for (const auto& c : cases) {
    // Removed each round so that every case meets an unknown host and an empty file.
    std::filesystem::remove(path_);
    out_.text.clear();
    err_.text.clear();
    auto check = build(c.input);
    EXPECT_EQ(call(check, "10.0.0.2:2222", a_), c.trusted ? "accepted" : "host key was not trusted")
        << c.input;
    EXPECT_EQ(out_.text, "Unknown host 10.0.0.2:2222\nKey type: ssh-ed25519\nFingerprint: " + fp +
                             "\nTrust this host and save the key? (yes/no): ");
    // A non-22 port is saved in bracketed form. A refusal leaves the file empty, but it still
    // exists because building the check created it.
    if (c.trusted) {
      EXPECT_EQ(readText(path_), "[10.0.0.2]:2222 ssh-ed25519 " + keyWord(a_) + "\n");
      EXPECT_EQ(err_.text, "Saved host key to " + path_ + "\n");
    } else {
      EXPECT_EQ(readText(path_), "");
      EXPECT_EQ(err_.text, "");
    }
  }
}

// With accept-new, the same header is printed without the question and the key is saved. Port 22
// is written as the bare address.
TEST_F(PolicyTest, AcceptNewSavesWithoutAsking) {
  auto check = build("", true);
  EXPECT_EQ(call(check, "10.0.0.2:22", a_), "accepted");
  EXPECT_EQ(out_.text, "Unknown host 10.0.0.2:22\nKey type: ssh-ed25519\nFingerprint: " +
                           keyFingerprint(*parseLine(a_)) + "\n");
  EXPECT_EQ(readText(path_), "10.0.0.2 ssh-ed25519 " + keyWord(a_) + "\n");
  EXPECT_EQ(err_.text, "Saved host key to " + path_ + "\n");

  // A later run finds it stored and says nothing.
  out_.text.clear();
  err_.text.clear();
  // The new check reloads the file, finds the saved key and prints nothing.
  auto again = build("");
  EXPECT_EQ(call(again, "10.0.0.2:22", a_), "accepted");
  EXPECT_EQ(out_.text + err_.text, "");
}

// A different key for a stored host, and any revoked key, are refused in both modes without
// printing, without reading input and without writing. Since the revocation's host field is "*",
// it applies to new hosts as well.
TEST_F(PolicyTest, ChangedAndRevokedKeysAreRefusedWithoutDialogue) {
  std::string stored = "[fe80::1]:2222 " + a_ + "\n@revoked * " + b_ + "\n";
  writeText(path_, stored);
  std::string other = keygen(dir_ / "c");
  for (bool acceptNew : {false, true}) {
    auto check = build("yes\n", acceptNew);
    EXPECT_EQ(call(check, "[fe80::1]:2222", other),
              "REMOTE HOST KEY CHANGED for [fe80::1]:2222 (received " +
                  keyFingerprint(*parseLine(other)) + "); remove the old entry from " + path_ +
                  " only if this change is expected");
    EXPECT_EQ(call(check, "[fe80::1]:2222", b_), "knownhosts: key is revoked");
    EXPECT_EQ(call(check, "new:22", b_), "knownhosts: key is revoked");
    EXPECT_EQ(call(check, "[fe80::1]:2222", a_), "accepted");
    EXPECT_EQ(out_.text + err_.text, "");
    EXPECT_EQ(in_->consumed(), 0u);
    EXPECT_EQ(readText(path_), stored);
  }
}

// Two "yes" answers are available, so the test would notice a second question. The key accepted in
// the first exchange is remembered for the rest of the run, so the second exchange with the same
// key asks nothing and saves nothing more.
TEST_F(PolicyTest, ReKeyingInTheSameRunAsksOnce) {
  auto check = build("yes\nyes\n");
  EXPECT_EQ(call(check, "srv:22", a_), "accepted");
  std::string dialogue = out_.text;
  EXPECT_EQ(call(check, "srv:22", a_), "accepted");  // a later key exchange, same key
  EXPECT_EQ(out_.text, dialogue);
  EXPECT_EQ(readText(path_), "srv ssh-ed25519 " + keyWord(a_) + "\n");
  // A different key at a later exchange is a changed key, not a second unknown host.
  auto changed = call(check, "srv:22", b_);
  EXPECT_EQ(changed.rfind("REMOTE HOST KEY CHANGED for srv:22 (received ", 0), 0u) << changed;
  EXPECT_EQ(readText(path_), "srv ssh-ed25519 " + keyWord(a_) + "\n");
}

// Eight threads race on one accept-new check for the same unknown host. All accept, but only one
// line is written.
TEST_F(PolicyTest, ConcurrentChecksSaveOnce) {
  auto check = build("", true);
  auto key = parseLine(a_);
  std::vector<std::thread> threads;
  std::atomic<int> accepted = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (check("srv:22", "127.0.0.1:1", *key)) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(readText(path_), "srv ssh-ed25519 " + keyWord(a_) + "\n");
}

// The file is removed after the check was built, so saving must fail with "save host key: " and
// the path, the file is not recreated, and no "Saved" line is printed.
TEST_F(PolicyTest, SaveFailures) {
  // The file disappears after loading: appending does not create it.
  auto check = build("yes\n");
  std::filesystem::remove(path_);
  auto r = call(check, "srv:22", a_);
  EXPECT_EQ(r.rfind("save host key: ", 0), 0u) << r;
  EXPECT_NE(r.find(path_), std::string::npos) << r;
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(err_.text, "");

  // The file made read-only (effective only when not running as root).
  if (geteuid() != 0) {
    auto ro = build("yes\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
    auto denied = call(ro, "srv:22", a_);
    EXPECT_EQ(denied.rfind("save host key: ", 0), 0u) << denied;
  }
}

// A line feed is added before the saved entry so the comment is not extended. The later build
// proves the result still parses.
TEST_F(PolicyTest, UnterminatedLastLineIsNotJoined) {
  writeText(path_, "# hand-edited, no final line feed");
  auto check = build("", true);
  EXPECT_EQ(call(check, "srv:22", a_), "accepted");
  EXPECT_EQ(readText(path_), "# hand-edited, no final line feed\nsrv ssh-ed25519 " +
                                 keyWord(a_) + "\n");
  EXPECT_EQ(call(build(""), "srv:22", a_), "accepted");  // the file still loads
}

// Parse errors are wrapped twice: once with the path and line by the loader, and again with "open
// known_hosts" and the path by the check builder.
TEST_F(PolicyTest, BuildErrors) {
  FakeStdin in("");
  writeText(path_, "host " + a_ + "\nhost\n");
  auto bad = hostKeyCallback(in, out_, err_, path_, false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open known_hosts " + path_ + ": knownhosts: " + path_ +
                                    ":2: knownhosts: missing host pattern");

  auto notDir = hostKeyCallback(in, out_, err_, "/dev/null/sub/kh", false, false);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text().rfind("prepare known_hosts /dev/null/sub/kh: ", 0), 0u)
      << notDir.error().text();

  // Missing parent directories are created, and the file starts out empty.
  std::string nested = dir_ / "a/b/c/kh";
  auto made = hostKeyCallback(in, out_, err_, nested, false, false);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_regular_file(nested));
  EXPECT_EQ(std::filesystem::file_size(nested), 0u);
  EXPECT_EQ(err_.text, "");  // an explicit path never falls back
}
