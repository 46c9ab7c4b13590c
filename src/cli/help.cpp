// Help text and version line; see help.hpp. The option descriptions start in column 23.
#include "cli/help.hpp"

#include "platform/system.hpp"

namespace vx::cli {

// Written by hand, apart from the usage listing that options.cpp builds from its flag table, so an
// option added there needs its line here too.
std::string helpText() {
  std::string out = "Vexlo SSH ";
  out += kVersion;
  out += " - portable SSH client for Windows PE\n";
  // Each doubled escape in the key example prints a single backslash, so the screen shows the path
  // with doubled separators.
  out +=
      "\n"
      "Usage:\n"
      "  vexlo-ssh.exe [options] [user@]host\n"
      "  vexlo-ssh.exe [options] [user@]host:port\n"
      "\n"
      "Options:\n"
      "  -user USER          SSH user\n"
      "  -port PORT          SSH port (default 22)\n"
      "  -key FILE           private key file (OpenSSH or PEM)\n"
      "  -password VALUE     password; omit this to enter it securely\n"
      "  -command COMMAND    run one command instead of opening a shell\n"
      "  -known-hosts FILE   host key database path\n"
      "  -accept-new         trust and save previously unseen host keys\n"
      "  -insecure           disable host key verification (unsafe)\n"
      "  -timeout DURATION   connection timeout (default 15s)\n"
      "  -version            print version\n"
      "  -help               show this help\n"
      "\n"
      "Examples:\n"
      "  vexlo-ssh.exe root@192.168.1.10\n"
      "  vexlo-ssh.exe -port 2222 admin@server.lan\n"
      "  vexlo-ssh.exe -key D:\\\\keys\\\\id_ed25519 root@10.0.0.2\n"
      "  vexlo-ssh.exe -command \"uname -a\" root@10.0.0.2\n";
  return out;
}

std::string versionLine() {
  std::string out = "Vexlo SSH ";
  out += kVersion;
  out += " (";
  // The build's system and processor names fill the parentheses, separated by a slash.
  out += platform::osName();
  out += '/';
  out += platform::archName();
  out += ")\n";
  return out;
}

}  // namespace vx::cli
