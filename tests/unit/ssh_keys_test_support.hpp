// Shared helpers of the key, signature and signer tests: a scratch directory, keys made by
// ssh-keygen at test time, a reader for its unencrypted private key files, and the SSHSIG
// file format (armor, signed data) that ssh-keygen -Y sign/verify uses.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/hash.hpp"
#include "ssh/public_key.hpp"
#include "ssh/signer.hpp"
#include "ssh/wire.hpp"
#include "util/base64.hpp"

namespace vx::ssh::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vx-keys-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int shell(const std::string& cmd) {
  int status = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// ssh-keygen key types as "-t TYPE [-b BITS]" arguments and a file-name tag.
struct KeyKind {
  std::string tag, args;
};
inline const std::vector<KeyKind>& allKeyKinds() {
  static const std::vector<KeyKind> kinds = {
      {"ed25519", "-t ed25519"},          {"rsa", "-t rsa -b 2048"},
      {"ecdsa256", "-t ecdsa -b 256"},    {"ecdsa384", "-t ecdsa -b 384"},
      {"ecdsa521", "-t ecdsa -b 521"},    {"dsa", "-t dsa"},
  };
  return kinds;
}

// Makes a key pair without passphrase at path; false when ssh-keygen fails.
inline bool keygen(const std::string& path, const std::string& args) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  return shell("ssh-keygen -q -N '' -C test " + args + " -f '" + path + "'") == 0;
}

// The key blob of an OpenSSH public key line ("type base64 comment").
inline Bytes publicBlob(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  auto blob = base64::decode(b64);
  return blob ? *blob : Bytes{};
}

// Base64 body between the armor lines of a PEM-like file.
inline Bytes dearmor(const std::string& text) {
  std::istringstream in(text);
  std::string line, body;
  while (std::getline(in, line))
    if (line.rfind("-----", 0) != 0) body += line;
  auto b = base64::decode(body);
  return b ? *b : Bytes{};
}

// Signer from an unencrypted openssh-key-v1 private key file written by ssh-keygen.
inline Result<SignerPtr> loadTestSigner(const std::string& path) {
  Bytes body = dearmor(readText(path));
  Reader r(body);
  r.raw(15);  // magic
  r.string(); r.string(); r.string();  // cipher, kdf, kdf options: "none"
  r.uint32();
  r.string();  // public key
  Reader p(r.string());
  p.uint32(); p.uint32();
  std::string type(p.text());
  auto secret = [&](ByteView v) { return SecretBytes(v.begin(), v.end()); };
  if (type == "ssh-rsa") {
    RsaKeyParts k;
    k.n = secret(p.positiveMpint());
    k.e = secret(p.positiveMpint());
    k.d = secret(p.positiveMpint());
    p.positiveMpint();  // iqmp
    k.p = secret(p.positiveMpint());
    k.q = secret(p.positiveMpint());
    return makeRsaSigner(std::move(k));
  }
  if (type == "ssh-dss") {
    DsaKeyParts k;
    k.p = secret(p.positiveMpint());
    k.q = secret(p.positiveMpint());
    k.g = secret(p.positiveMpint());
    k.y = secret(p.positiveMpint());
    k.x = secret(p.positiveMpint());
    return makeDsaSigner(std::move(k));
  }
  if (type == "ssh-ed25519") {
    p.string();
    ByteView priv = p.string();
    Ed25519KeyParts k;
    k.seed = secret(priv.first(32));
    k.publicKey.assign(priv.begin() + 32, priv.end());
    return makeEd25519Signer(std::move(k));
  }
  EcdsaKeyParts k;
  k.curve = std::string(p.text());
  ByteView point = p.string();
  k.point = Bytes(point.begin(), point.end());
  k.d = secret(p.positiveMpint());
  return makeEcdsaSigner(std::move(k));
}

// What an SSHSIG signature covers: the preamble, namespace, reserved, hash name, H(message).
inline Bytes sshsigSignedData(std::string_view ns, std::string_view message) {
  Writer w;
  w.raw(std::string_view("SSHSIG")).string(ns).string("").string("sha512");
  w.string(crypto::sha512(asBytes(message)));
  return w.take();
}

struct SshSig {
  Bytes publicKey;
  std::string ns;
  std::string hash;
  Bytes signature;
};

inline SshSig parseSshSig(const std::string& armored) {
  Bytes blob = dearmor(armored);
  Reader r(blob);
  SshSig s;
  EXPECT_EQ(asText(r.raw(6)), "SSHSIG");
  EXPECT_EQ(r.uint32(), 1u);
  ByteView pk = r.string();
  s.publicKey.assign(pk.begin(), pk.end());
  s.ns = std::string(r.text());
  r.string();
  s.hash = std::string(r.text());
  ByteView sig = r.string();
  s.signature.assign(sig.begin(), sig.end());
  EXPECT_TRUE(r.done());
  return s;
}

inline std::string armorSshSig(ByteView publicKey, std::string_view ns, ByteView signature) {
  Writer w;
  w.raw(std::string_view("SSHSIG")).uint32(1).string(publicKey).string(ns).string("");
  w.string("sha512").string(signature);
  std::string b64 = base64::encode(w.bytes());
  std::string out = "-----BEGIN SSH SIGNATURE-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + "-----END SSH SIGNATURE-----\n";
}

}  // namespace vx::ssh::testing
