// The option parser: syntax, messages, validation order, usage listing, help and version.
#include <gtest/gtest.h>

#include "cli/help.hpp"
#include "cli/options.hpp"
#include "platform/stdio.hpp"
#include "util/text.hpp"

using namespace vx;
using namespace vx::cli;
using namespace std::chrono_literals;

namespace {

const std::string kUsage =
    "Usage of vexlo-ssh:\n"
    "  -accept-new\n"
    "    \tsave new host keys without prompting\n"
    "  -command string\n"
    "    \trun one remote command\n"
    "  -help\n"
    "    \tshow help\n"
    "  -insecure\n"
    "    \tdisable host key verification\n"
    "  -key string\n"
    "    \tprivate key file\n"
    "  -known-hosts string\n"
    "    \tknown_hosts file\n"
    "  -password string\n"
    "    \tpassword (prompting is safer)\n"
    "  -port int\n"
    "    \tSSH port (default 22)\n"
    "  -timeout duration\n"
    "    \tconnection timeout (default 15s)\n"
    "  -user string\n"
    "    \tSSH user (overrides user@host)\n"
    "  -version\n"
    "    \tshow version\n";

struct Outcome {
  Result<ParsedArgs> result;
  std::string err;
};

Outcome parse(std::vector<std::string> args) {
  platform::StringOutput err;
  auto r = parseFlags(args, err);
  return {std::move(r), err.text};
}

}  // namespace

TEST(CliFlags, UsageListing) { EXPECT_EQ(usageListing(), kUsage); }

TEST(CliFlags, Defaults) {
  auto o = parse({});
  ASSERT_TRUE(o.result);
  const options& opts = o.result->opts;
  EXPECT_EQ(o.result->target, "");
  EXPECT_EQ(opts.user, "");
  EXPECT_EQ(opts.port, 22);
  EXPECT_TRUE(opts.password.empty());
  EXPECT_EQ(opts.keyPath, "");
  EXPECT_EQ(opts.knownHosts, "");
  EXPECT_EQ(opts.command, "");
  EXPECT_EQ(opts.timeout, 15s);
  EXPECT_FALSE(opts.acceptNew || opts.insecure || opts.showHelp || opts.showVer);
  EXPECT_EQ(o.err, "");
}

TEST(CliFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const ParsedArgs&)> check;
  } cases[] = {
      {{"--user=bob", "h"}, [](auto& p) { EXPECT_EQ(p.opts.user, "bob"); EXPECT_EQ(p.target, "h"); }},
      {{"-user", "bob"}, [](auto& p) { EXPECT_EQ(p.opts.user, "bob"); }},
      {{"-user=a=b"}, [](auto& p) { EXPECT_EQ(p.opts.user, "a=b"); }},
      {{"-user=", "x"}, [](auto& p) { EXPECT_EQ(p.opts.user, ""); EXPECT_EQ(p.target, "x"); }},
      {{"-user", ""}, [](auto& p) { EXPECT_EQ(p.opts.user, ""); EXPECT_EQ(p.target, ""); }},
      {{"-user", "a", "-user", "b"}, [](auto& p) { EXPECT_EQ(p.opts.user, "b"); }},
      {{"-port", "022"}, [](auto& p) { EXPECT_EQ(p.opts.port, 18); }},
      {{"-port=0x16"}, [](auto& p) { EXPECT_EQ(p.opts.port, 22); }},
      {{"--port", "65535"}, [](auto& p) { EXPECT_EQ(p.opts.port, 65535); }},
      {{"-timeout", "0"}, [](auto& p) { EXPECT_EQ(p.opts.timeout, 0s); }},
      {{"-timeout=1m30s"}, [](auto& p) { EXPECT_EQ(p.opts.timeout, 90s); }},
      {{"-timeout", "-5s"}, [](auto& p) { EXPECT_EQ(p.opts.timeout, -5s); }},
      {{"-password", " pw with blanks "},
       [](auto& p) { EXPECT_EQ(std::string_view(p.opts.password.data(), p.opts.password.size()), " pw with blanks "); }},
      {{"-key", "k", "-known-hosts", "kh", "-command", "uname -a"},
       [](auto& p) {
         EXPECT_EQ(p.opts.keyPath, "k");
         EXPECT_EQ(p.opts.knownHosts, "kh");
         EXPECT_EQ(p.opts.command, "uname -a");
       }},
      {{"-insecure"}, [](auto& p) { EXPECT_TRUE(p.opts.insecure); }},
      {{"-insecure=false", "-accept-new"},
       [](auto& p) { EXPECT_FALSE(p.opts.insecure); EXPECT_TRUE(p.opts.acceptNew); }},
      {{"--accept-new=T"}, [](auto& p) { EXPECT_TRUE(p.opts.acceptNew); }},
      {{"-insecure", "false"}, [](auto& p) { EXPECT_TRUE(p.opts.insecure); EXPECT_EQ(p.target, "false"); }},
      {{"-help", "-version"}, [](auto& p) { EXPECT_TRUE(p.opts.showHelp && p.opts.showVer); }},
      {{"-help", "host"}, [](auto& p) { EXPECT_TRUE(p.opts.showHelp); EXPECT_EQ(p.target, "host"); }},
      {{"--", "-odd"}, [](auto& p) { EXPECT_EQ(p.target, "-odd"); }},
      {{"-", }, [](auto& p) { EXPECT_EQ(p.target, "-"); }},
      {{"  "}, [](auto& p) { EXPECT_EQ(p.target, "  "); }},  // untrimmed
      {{"-user", "u", "root@h"}, [](auto& p) { EXPECT_EQ(p.target, "root@h"); EXPECT_EQ(p.opts.user, "u"); }},
  };
  for (auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_TRUE(o.result) << join(c.args, " ") << ": " << o.result.error().text();
    c.check(*o.result);
    EXPECT_EQ(o.err, "") << join(c.args, " ");
  }
}

// Parse failures print their message line and the usage listing; validation failures print
// nothing; the help request prints only the listing.
TEST(CliFlags, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    enum { Parse, Validation, Help } kind;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x", Case::Parse},
      {{"-x=1"}, "flag provided but not defined: -x", Case::Parse},
      {{"--nope", "host"}, "flag provided but not defined: -nope", Case::Parse},
      {{"---x"}, "bad flag syntax: ---x", Case::Parse},
      {{"-=x"}, "bad flag syntax: -=x", Case::Parse},
      {{"--=x"}, "bad flag syntax: --=x", Case::Parse},
      {{"-port"}, "flag needs an argument: -port", Case::Parse},
      {{"-user"}, "flag needs an argument: -user", Case::Parse},
      {{"-port", "-user"}, "invalid value \"-user\" for flag -port: parse error", Case::Parse},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error", Case::Parse},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range",
       Case::Parse},
      {{"-timeout", "15"}, "invalid value \"15\" for flag -timeout: parse error", Case::Parse},
      {{"-timeout", "1 s"}, "invalid value \"1 s\" for flag -timeout: parse error", Case::Parse},
      {{"-insecure=yes"}, "invalid boolean value \"yes\" for -insecure: parse error", Case::Parse},
      {{"-help="}, "invalid boolean value \"\" for -help: parse error", Case::Parse},
      {{"-h"}, "flag: help requested", Case::Help},
      {{"--h"}, "flag: help requested", Case::Help},
      {{"-h=1", "-x"}, "flag: help requested", Case::Help},
      {{"-port", "0"}, "invalid port 0", Case::Validation},
      {{"-port", "70000"}, "invalid port 70000", Case::Validation},
      {{"-port", "65536"}, "invalid port 65536", Case::Validation},
      {{"-port", "-1"}, "invalid port -1", Case::Validation},
      {{"-help", "-port", "0"}, "invalid port 0", Case::Validation},
      {{"-version", "-insecure", "-accept-new"}, "-insecure and -accept-new cannot be used together",
       Case::Validation},
      {{"-port", "0", "-insecure", "-accept-new", "a", "b"}, "invalid port 0", Case::Validation},
      {{"-insecure", "-accept-new", "a", "b"}, "-insecure and -accept-new cannot be used together",
       Case::Validation},
      {{"-help", "a", "b"}, "only one SSH target is allowed", Case::Validation},
      {{"host", "-port", "2222"}, "only one SSH target is allowed", Case::Validation},
      {{"", "-port", "22"}, "only one SSH target is allowed", Case::Validation},
      {{"--", "a", "b"}, "only one SSH target is allowed", Case::Validation},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    std::string name = join(c.args, " ");
    ASSERT_FALSE(o.result) << name;
    EXPECT_EQ(o.result.error().text(), c.message) << name;
    switch (c.kind) {
      case Case::Parse: EXPECT_EQ(o.err, c.message + "\n" + kUsage) << name; break;
      case Case::Validation: EXPECT_EQ(o.err, "") << name; break;
      case Case::Help: EXPECT_EQ(o.err, kUsage) << name; break;
    }
  }
}

TEST(CliFlags, HelpText) {
  std::string help = helpText();
  auto lines = split(help, '\n');
  ASSERT_EQ(lines.size(), 25u);  // 24 lines, each ended by a line feed
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[0], "Vexlo SSH 1.0.0 - portable SSH client for Windows PE");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "  vexlo-ssh.exe [options] [user@]host");
  EXPECT_EQ(lines[8], "  -port PORT          SSH port (default 22)");
  EXPECT_EQ(lines[15], "  -timeout DURATION   connection timeout (default 15s)");
  EXPECT_EQ(lines[17], "  -help               show this help");
  EXPECT_EQ(lines[21], "  vexlo-ssh.exe -port 2222 admin@server.lan");
  EXPECT_EQ(lines[22], "  vexlo-ssh.exe -key D:\\\\keys\\\\id_ed25519 root@10.0.0.2");
  EXPECT_EQ(lines[23], "  vexlo-ssh.exe -command \"uname -a\" root@10.0.0.2");
  // Option descriptions begin in column 23.
  for (size_t i = 7; i <= 17; ++i) {
    ASSERT_GT(lines[i].size(), 22u) << i;
    EXPECT_EQ(lines[i][21], ' ') << lines[i];
    EXPECT_NE(lines[i][22], ' ') << lines[i];
  }
}

TEST(CliFlags, VersionLine) {
  std::string v = versionLine();
  EXPECT_EQ(v.rfind("Vexlo SSH 1.0.0 (", 0), 0u) << v;
  EXPECT_EQ(v.back(), '\n');
  EXPECT_NE(v.find('/'), std::string::npos);
  EXPECT_EQ(v.find(' ', 17), std::string::npos) << v;
}
