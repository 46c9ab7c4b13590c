// Shared helpers of the host key unit tests: a scratch directory, keys and certificates made
// by ssh-keygen at test time, and a standard input fake.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/stdio.hpp"
#include "ssh/public_key.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace vx::hostkeys::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-hostkeys-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int shell(const std::string& cmd) {
  int status = std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command and returns its standard output.
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen((cmd + " 2>/dev/null </dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Makes a key pair at path with ssh-keygen; returns the public line "type base64 comment".
inline std::string keygen(const std::string& path, const std::string& type = "ed25519",
                          const std::string& extra = "") {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  EXPECT_EQ(shell("ssh-keygen -q -N '' -C '' -t " + type + " " + extra + " -f '" + path + "'"), 0);
  return std::string(trimSpace(readText(path + ".pub")));
}

// The key of a public line "type base64 ...".
inline ssh::PublicKeyPtr parseLine(const std::string& line) {
  auto words = split(line, ' ');
  EXPECT_GE(words.size(), 2u) << line;
  auto wire = base64::decode(words.at(1));
  EXPECT_TRUE(wire) << line;
  auto key = ssh::parsePublicKey(*wire);
  EXPECT_TRUE(key) << (key ? "" : key.error().text());
  return key ? *key : nullptr;
}

// The base64 word of a public line.
inline std::string keyWord(const std::string& line) { return split(line, ' ').at(1); }

// Standard input fed from a fixed text; never a console.
class FakeStdin : public platform::StdinFile {
 public:
  explicit FakeStdin(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(uint8_t* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  intptr_t handle() const override { return -1; }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace vx::hostkeys::testing
