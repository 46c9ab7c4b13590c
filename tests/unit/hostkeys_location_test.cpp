// Where the known_hosts file lies, how it is prepared (never changing an existing file) and
// how lines are appended (whole lines, one write each, never joined to a hand-edited line).
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "hostkeys/known_hosts_location.hpp"
#include "hostkeys_test_support.hpp"

using namespace vx;
using namespace vx::hostkeys;
using namespace vx::hostkeys::testing;

// The default file sits in the same directory as the running executable, found through
// /proc/self/exe on Linux.
TEST(KnownHostsLocation, DefaultPathIsNextToTheExecutable) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(defaultKnownHostsPath(), (exe.parent_path() / "vexlo-ssh-known_hosts").string());
}

// ensureFile creates missing parent directories and an empty file with owner read and write
// permission only.
TEST(KnownHostsLocation, EnsureFileCreatesButNeverChanges) {
  ScratchDir dir;
  std::string nested = dir / "x/y/kh";
  ASSERT_TRUE(ensureFile(nested));
  EXPECT_EQ(std::filesystem::file_size(nested), 0u);
  EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // An existing file is left with its content untouched.
  writeText(nested, "kept\n");
  ASSERT_TRUE(ensureFile(nested));
  EXPECT_EQ(readText(nested), "kept\n");

  // A path below a regular file fails, and the error names the blocking file.
  writeText(dir / "file", "");
  auto underFile = ensureFile(dir / "file/kh");
  ASSERT_FALSE(underFile);
  EXPECT_NE(underFile.error().text().find(dir / "file"), std::string::npos);

  auto isDir = ensureFile(dir / "x");
  EXPECT_FALSE(isDir);

  // Root ignores permission bits, so the read-only case is checked only for other users.
  if (geteuid() != 0) {
    std::filesystem::permissions(nested, std::filesystem::perms::owner_read);
    EXPECT_FALSE(ensureFile(nested));
  }
}

// /dev/null is not a directory, so the given path cannot be prepared. The call fails rather than
// switching to another location, and writes nothing to the error stream.
TEST(KnownHostsLocation, OptionPathHasNoFallback) {
  platform::StringOutput err;
  auto r = prepareKnownHostsFile("/dev/null/kh", err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("prepare known_hosts /dev/null/kh: ", 0), 0u) << r.error().text();
  EXPECT_EQ(err.text, "");
}

TEST(KnownHostsAppend, WholeLinesOnly) {
  ScratchDir dir;
  std::string path = dir / "kh";
  // Appending needs an existing file: it fails at the Open stage and does not create one.
  auto missing = appendKnownHostsLine(path, "a b c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, AppendError::Stage::Open);
  EXPECT_FALSE(std::filesystem::exists(path));

  writeText(path, "");
  ASSERT_TRUE(appendKnownHostsLine(path, "first"));
  // When the file does not end in a line feed, the next append first adds one, so "second" starts
  // its own line.
  writeText(path, readText(path) + "hand-edited");  // no final line feed
  ASSERT_TRUE(appendKnownHostsLine(path, "second"));
  ASSERT_TRUE(appendKnownHostsLine(path, "third"));
  EXPECT_EQ(readText(path), "first\nhand-edited\nsecond\nthird\n");
}

// Eight threads each append 50 lines of 3000 identical bytes. There should be 400 lines plus the
// empty piece after the final line feed, which makes 401, and each line should hold one thread's
// letter only.
TEST(KnownHostsAppend, ConcurrentWritersNeverInterleave) {
  ScratchDir dir;
  std::string path = dir / "kh";
  writeText(path, "");
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(appendKnownHostsLine(path, std::string(3000, char('a' + t))));
    });
  for (auto& w : writers) w.join();
  auto lines = split(readText(path), '\n');
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  for (const auto& l : lines) EXPECT_EQ(l, std::string(3000, l.front()));
}
