// Lexical path rules (both styles, checked on any host), UTF-16 conversion, and the POSIX
// file services the known-hosts file relies on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/wide_text.hpp"

using namespace vx;
using namespace vx::platform;
using pathtext::Style;

TEST(PlatformPaths, Clean) {
  struct Case {
    const char* in;
    Style style;
    const char* out;
  } cases[] = {
      {"", Style::Posix, "."},
      {"a//b/./c/..", Style::Posix, "a/b"},
      {"/../a/", Style::Posix, "/a"},
      {"../../a", Style::Posix, "../../a"},
      {"a/../..", Style::Posix, ".."},
      {"/", Style::Posix, "/"},
      {"C:/dir//sub/./x/../file", Style::Windows, "C:\\dir\\sub\\file"},
      {"C:\\..\\a", Style::Windows, "C:\\a"},
      {"C:", Style::Windows, "C:."},
      {"C:\\", Style::Windows, "C:\\"},
      {"C:a\\..\\b", Style::Windows, "C:b"},
      {"\\\\host\\share\\x\\..\\y", Style::Windows, "\\\\host\\share\\y"},
      {"//host/share", Style::Windows, "\\\\host\\share"},
      {"a/b\\c", Style::Windows, "a\\b\\c"},
      {"a\\b", Style::Posix, "a\\b"},  // a backslash is an ordinary character on POSIX
  };
  for (const auto& c : cases) EXPECT_EQ(pathtext::clean(c.in, c.style), c.out) << c.in;
}

TEST(PlatformPaths, JoinAndDirectory) {
  EXPECT_EQ(pathtext::join("D:\\tools\\", "vexlo-ssh-known_hosts", Style::Windows), "D:\\tools\\vexlo-ssh-known_hosts");
  EXPECT_EQ(pathtext::join("D:\\", "f", Style::Windows), "D:\\f");
  EXPECT_EQ(pathtext::join("", "f", Style::Windows), "f");
  EXPECT_EQ(pathtext::join("", "", Style::Posix), "");
  EXPECT_EQ(pathtext::join("/tmp/", "../x", Style::Posix), "/x");
  EXPECT_EQ(pathtext::join("a", "b", Style::Posix), "a/b");

  struct Case {
    const char* in;
    Style style;
    const char* dir;
  } cases[] = {
      {"D:\\tools\\vexlo-ssh.exe", Style::Windows, "D:\\tools"},
      {"D:\\vexlo-ssh.exe", Style::Windows, "D:\\"},  // a drive root keeps its separator
      {"D:/bin/x.exe", Style::Windows, "D:/bin"},
      {"\\\\srv\\share\\x.exe", Style::Windows, "\\\\srv\\share"},
      {"x.exe", Style::Windows, ""},
      {"/usr/bin/vexlo-ssh", Style::Posix, "/usr/bin"},
      {"/vexlo-ssh", Style::Posix, "/"},
      {"vexlo-ssh", Style::Posix, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathtext::directoryOf(c.in, c.style), c.dir) << c.in;
}

TEST(PlatformWideText, Conversions) {
  EXPECT_EQ(toUtf8(u"ascii \u00e9\u20ac\U0001F600"), "ascii \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(toUtf16("ascii \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"ascii \u00e9\u20ac\U0001F600");
  // Unpaired surrogates and invalid bytes become U+FFFD.
  EXPECT_EQ(toUtf8(std::u16string{0xDC00, u'a'}), "\xef\xbf\xbd" "a");
  EXPECT_EQ(toUtf8(std::u16string{0xD800, u'a'}), "\xef\xbf\xbd" "a");
  EXPECT_EQ(toUtf8(std::u16string{0xD800}), "\xef\xbf\xbd");
  EXPECT_EQ(toUtf16("\xff" "a\xc3"), (std::u16string{0xFFFD, u'a', 0xFFFD}));

  // A surrogate pair split across two console reads is joined.
  Utf16Decoder d16;
  std::string out;
  const std::u16string smiley = u"\U0001F600";
  d16.decode(smiley.substr(0, 1), out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d16.holding());
  d16.decode(smiley.substr(1), out);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80");

  // A UTF-8 sequence split across two writes is joined.
  Utf8Decoder d8;
  std::u16string wide;
  d8.decode("x\xe2\x82", wide);
  EXPECT_EQ(wide, u"x");
  d8.decode("\xac", wide);
  EXPECT_EQ(wide, u"x\u20ac");
}

TEST(PlatformFiles, DirectoriesAndAppendOnlyOpens) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("vx-files-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::string dir = (root / "a" / "b" / "c").string();

  ASSERT_TRUE(createDirectories(dir + "/"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::status(root / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(createDirectories(dir));  // existing is fine

  std::string file = dir + "/known";
  auto missing = openAppendOnly(file);  // never creates
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + file + ": No such file or directory");
  EXPECT_FALSE(fs::exists(file));

  auto created = openReadAppend(file);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->close());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  for (const char* line : {"one\n", "two\n"}) {
    auto f = openAppendOnly(file);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(asBytes(line)));
    ASSERT_TRUE((*f)->close());
  }
  // Opening for read+append never truncates.
  ASSERT_TRUE(openReadAppend(file).value()->close());
  EXPECT_EQ(toString(readFile(file).value()), "one\ntwo\n");

  auto notDir = createDirectories(file + "/sub");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "mkdir " + file + ": Not a directory");

  fs::remove_all(root);
}

// A file in a directory others can write may have been planted: OwnOnly opens take only a
// regular file of ours, with one link, that nobody else may write, and never follow a link.
TEST(PlatformFiles, OwnOnlyOpensRefusePlantedFiles) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("vx-own-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto make = [&](const std::string& name, const char* text, mode_t mode) {
    std::string p = (root / name).string();
    { std::ofstream(p) << text; }
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string ours = make("ours", "mine\n", 0600);
  std::string readable = make("readable", "mine\n", 0644);
  std::string planted = make("planted", "evil\n", 0644);
  bool root_user = geteuid() == 0;
  if (root_user) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  std::string everyone = make("everyone", "evil\n", 0666);
  std::string group = make("group", "evil\n", 0620);
  std::string linked = make("linked", "mine\n", 0600);
  fs::create_hard_link(linked, root / "second-link");
  std::string symlink = (root / "symlink").string();
  fs::create_symlink(ours, symlink);
  std::string dangling = (root / "dangling").string();
  fs::create_symlink(root / "target-of-dangling", dangling);
  std::string fifo = (root / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string directory = (root / "dir").string();
  fs::create_directory(directory);

  using Open = Result<std::unique_ptr<File>> (*)(std::string_view, FileTrust);
  struct Way { const char* name; Open open; } ways[] = {
      {"read+append", openReadAppend}, {"read", openRead}, {"append", openAppendOnly}};
  struct Case { std::string path; std::string why; } cases[] = {
      {ours, ""},
      {readable, ""},  // others may read it, not write it
      {symlink, "a symbolic link"},
      {dangling, "a symbolic link"},
      {planted, root_user ? "owned by user 65534, not by this user (0)" : ""},
      {everyone, "writable by group or others (mode 0666)"},
      {group, "writable by group or others (mode 0620)"},
      {linked, "has other hard links"},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      if (c.path == planted && !root_user) continue;  // only root can give a file away
      SCOPED_TRACE(std::string(way.name) + " " + c.path);
      auto f = way.open(c.path, FileTrust::OwnOnly);
      if (c.why.empty()) {
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_TRUE((*f)->close());
      } else {
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().text(), "open " + c.path + ": refused, " + c.why);
        // The same file opens without the demand (a link or FIFO would not tell anything).
        if (c.path != dangling) {
          EXPECT_TRUE(way.open(c.path, FileTrust::Any));
        }
      }
    }
    // A FIFO (which must not block the open) or a directory: refused, by the check or by the
    // system (a FIFO without a reader cannot be opened for writing alone).
    for (const auto& odd : {fifo, directory}) {
      auto f = way.open(odd, FileTrust::OwnOnly);
      ASSERT_FALSE(f) << way.name << " " << odd;
      EXPECT_EQ(f.error().text().rfind("open " + odd + ": ", 0), 0u) << f.error().text();
    }
  }
  EXPECT_EQ(openRead(fifo, FileTrust::OwnOnly).error().text(),
            "open " + fifo + ": refused, not a regular file");
  // Nothing was created through the dangling link, and nothing was written anywhere.
  EXPECT_FALSE(fs::exists(root / "target-of-dangling"));
  EXPECT_EQ(toString(readFile(planted).value()), "evil\n");

  // A missing file is created for us alone, whatever the umask allows.
  mode_t old = ::umask(0);
  std::string fresh = (root / "fresh").string();
  auto created = openReadAppend(fresh, FileTrust::OwnOnly);
  ::umask(old);
  ASSERT_TRUE(created) << created.error().text();
  ASSERT_TRUE((*created)->write(asBytes("line\n")));
  ASSERT_TRUE((*created)->close());
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(toString(readFile(fresh).value()), "line\n");
  fs::remove_all(root);
}

TEST(PlatformFiles, ExecutableAndTemporaryDirectory) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_paths_test");
  EXPECT_EQ(directoryOf(*exe), std::filesystem::path(*exe).parent_path().string());

  const char* saved = std::getenv("TMPDIR");
  std::string keep = saved ? saved : "";
  setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(tempDirectory(), "/var/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(tempDirectory(), "/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1);
}
