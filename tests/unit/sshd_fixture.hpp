// A throwaway OpenSSH sshd on 127.0.0.1 for tests that drive the SSH layer directly: host
// keys made once per test program by ssh-keygen (plus a host certificate), extra
// sshd_config lines per server, the end-to-end test user with its password, and sshd's
// privilege separation directory, which only exists once the system's own sshd has run. Tests
// skip when sshd is missing or the program is not root (sshd needs it to log users in).
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sshdtest {

inline std::string runShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) ADD_FAILURE() << "command failed: " << cmd;
  return out;
}

inline bool sshdAvailable() { return access("/usr/sbin/sshd", X_OK) == 0 && geteuid() == 0; }

// Host keys and a certificate authority, made once per program; removed at exit.
struct HostKeys {
  std::string dir;
  HostKeys() {
    dir = "/tmp/vx-sshd-keys-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    chmod(dir.c_str(), 0755);
    for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"ed25519", "-t ed25519"},
             {"ecdsa256", "-t ecdsa -b 256"},
             {"ecdsa384", "-t ecdsa -b 384"},
             {"ecdsa521", "-t ecdsa -b 521"},
             {"rsa", "-t rsa -b 2048"},
             {"dsa", "-t dsa"},
             {"ca", "-t ed25519"}}) {
      runShell("ssh-keygen -q -N '' -C '' " + args + " -f " + path(name));
    }
    // Host certificates for the ed25519 and rsa keys, signed by the CA.
    for (const char* name : {"ed25519", "rsa"})
      runShell("ssh-keygen -q -s " + path("ca") + " -I host -h -n 127.0.0.1 " + path(name) +
               ".pub");
  }
  ~HostKeys() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string path(const std::string& name) const { return dir + "/host_" + name; }
};

inline const HostKeys& hostKeys() {
  static HostKeys keys;
  return keys;
}

// The end-to-end test user (made by the shared e2e helper) and its password.
inline const std::string& testPassword() {
  static std::string pw = [] {
    std::string out = runShell(
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" VX_SOURCE_DIR
        "/tests/e2e\"); import servers; servers.ensure_test_user(); "
        "sys.stdout.write(servers.TEST_PASSWORD)'");
    return out;
  }();
  return pw;
}
inline constexpr const char* kTestUser = "vexlotest";

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

using Options = std::map<std::string, std::string>;

class Sshd {
 public:
  // options: sshd_config lines (name -> value) after the defaults; hostKeys: names from
  // HostKeys; certs: names whose certificate is offered too.
  explicit Sshd(Options options = {},
                std::vector<std::string> keys = {"ed25519", "ecdsa256", "rsa"},
                std::vector<std::string> certs = {}) {
    const HostKeys& hk = hostKeys();
    (void)testPassword();
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
      ADD_FAILURE() << "cannot create /run/sshd: " << std::strerror(errno);
    dir_ = "/tmp/vx-sshd-XXXXXX";
    if (!mkdtemp(dir_.data())) std::abort();
    chmod(dir_.c_str(), 0755);
    port_ = freePort();
    std::map<std::string, std::string> config = {
        {"ListenAddress", "127.0.0.1"},
        {"Port", std::to_string(port_)},
        {"PidFile", dir_ + "/sshd.pid"},
        {"StrictModes", "no"},
        {"UsePAM", "yes"},
        {"PasswordAuthentication", "yes"},
        {"KbdInteractiveAuthentication", "no"},
        {"PubkeyAuthentication", "yes"},
        {"AuthorizedKeysFile", dir_ + "/authorized_keys"},
        {"AllowUsers", kTestUser},
        {"PrintMotd", "no"},
        {"LogLevel", "VERBOSE"},
    };
    for (auto& [k, v] : options) config[k] = v;
    std::ofstream f(dir_ + "/sshd_config");
    for (auto& k : keys) f << "HostKey " << hk.path(k) << "\n";
    for (auto& c : certs) f << "HostCertificate " << hk.path(c) << "-cert.pub\n";
    for (auto& [k, v] : config) f << k << " " << v << "\n";
    f.close();
    std::string cfg = dir_ + "/sshd_config";
    std::string log = dir_ + "/sshd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", cfg};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    waitForPort();
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const {
    std::ifstream f(dir_ + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  void waitForPort() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      close(fd);
      if (rc == 0) return;
      if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ADD_FAILURE() << "sshd did not start: " << log();
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sshdtest
