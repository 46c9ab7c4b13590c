// Shared by the authentication tests: a temporary directory for the test program, key files
// made on demand by ssh-keygen and openssl (once per program), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "ssh/public_key.hpp"
#include "ssh/signer.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"

namespace authtest {

// Made on first use, removed with everything in it when the test program ends.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/vx-auth-XXXXXX";
    if (!mkdtemp(path.data())) std::abort();
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};
inline const std::string& tempDir() {
  static TempDir dir;
  return dir.path;
}

// Runs a shell command and returns its standard output; a failing command fails the test.
inline std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << "command failed: " << cmd;
  return out;
}

inline vx::Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return vx::Bytes(std::istreambuf_iterator<char>(f), {});
}

inline std::string writeFile(const std::string& name, std::string_view content) {
  std::string path = tempDir() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A key file made once per test program: `command` runs with $K set to the file's path.
inline const std::string& toolKey(const std::string& name, const std::string& command) {
  static std::map<std::string, std::string> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  std::string path = tempDir() + "/" + name;
  shell("K='" + path + "'; rm -f \"$K\" \"$K.pub\"; " + command);
  return made.emplace(name, path).first->second;
}

// ssh-keygen's own reading of the key's public half, in wire form.
inline vx::Bytes publicBlobFromTool(const std::string& path, const std::string& passphrase = "") {
  std::string line = shell("ssh-keygen -y -P '" + passphrase + "' -f '" + path + "'");
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  auto blob = vx::base64::decode(b64);
  EXPECT_TRUE(blob) << line;
  return blob ? *blob : vx::Bytes();
}

// Signs with every algorithm the signer offers and verifies with its own public key.
inline void expectSignsAndVerifies(const vx::ssh::Signer& signer) {
  vx::Bytes data = vx::toBytes("data to be signed");
  for (const auto& alg : signer.algorithms()) {
    auto sig = signer.sign(alg, data);
    ASSERT_TRUE(sig) << alg << ": " << sig.error().text();
    auto parsed = vx::ssh::parseSignature(*sig);
    ASSERT_TRUE(parsed) << alg;
    EXPECT_EQ(parsed->format, alg);
    EXPECT_TRUE(signer.publicKey()->verify(data, *parsed)) << alg;
    data.push_back('!');
    EXPECT_FALSE(signer.publicKey()->verify(data, *parsed)) << alg;
    data.pop_back();
  }
}

}  // namespace authtest
