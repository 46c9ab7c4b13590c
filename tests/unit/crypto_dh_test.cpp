// Group 14 Diffie-Hellman: the prime and shared secrets against the openssl tool's own
// modp_2048 group at test time, agreement of our pairs, and the range check on peer values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/dh.hpp"
#include "util/hex.hpp"

using namespace vx;
using crypto::DhGroup;

namespace {

// Runs the command through the shell and returns everything it writes to stdout. Stderr is not
// captured, and the exit status from pclose is discarded. A failed popen gives an empty string, so
// callers detect failure by an empty result or a missing field.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The hex bytes listed under "label:" in `openssl pkey -text` output.
Bytes textField(const std::string& text, const std::string& label) {
  // The search needs the label alone on its own line, e.g. "\nprivate-key:\n". Scanning starts
  // just past that line, at the newline, the label and ":\n", which is label.size() + 3 characters
  // from `at`.
  size_t at = text.find("\n" + label + ":\n");
  if (at == std::string::npos) return {};
  std::string hexText;
  for (size_t i = at + label.size() + 3; i < text.size(); ++i) {
    // Indented continuation lines are read, and the scan stops at the first newline followed by an
    // unindented line, which is the next heading. For example "private-key:\n    00:ab:\n
    // cd\npublic-key:" yields "00abcd", since colons and spaces are not hex digits.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != ' ') break;
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hexText += text[i];
  }
  auto b = hex::decode(hexText);
  // An absent label and undecodable hex both give an empty result, which the test rejects with
  // ASSERT_FALSE(empty).
  return b ? *b : Bytes{};
}

// Leading zeros are dropped one pair at a time, so byte alignment is kept: "0000ab12" becomes
// "ab12" and "000" becomes "0". The comparison therefore expects dhSharedSecret to return the
// secret without leading zero bytes.
std::string stripZeros(std::string hexText) {
  size_t i = 0;
  while (i + 2 <= hexText.size() && hexText.compare(i, 2, "00") == 0) i += 2;
  return hexText.substr(i);
}

}  // namespace

TEST(Dh, Group14MatchesOpenssl) {
  // The test is skipped rather than failed when no openssl binary is on the PATH.
  if (run("command -v openssl").empty()) GTEST_SKIP() << "openssl not installed";
  char tmpl[] = "/tmp/vx-dh-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const std::string params = dir + "/p.pem", a = dir + "/a.pem", b = dir + "/b.pem",
                    bpub = dir + "/b.pub";
  // The group parameters come from openssl's own named modp_2048 group, so both the prime and the
  // shared secret are checked against an independent source.
  run("openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out " + params);
  // The prime, as openssl knows the group.
  std::string asn1 = run("openssl asn1parse -in " + params);
  // The first INTEGER that asn1parse prints for the parameters is taken as the prime. Its hex
  // follows the colon on that line, and it is lowercased to match hex::encode.
  size_t colon = asn1.find("INTEGER");
  ASSERT_NE(colon, std::string::npos);
  colon = asn1.find(':', colon);
  std::string primeHex = asn1.substr(colon + 1, asn1.find('\n', colon) - colon - 1);
  for (char& ch : primeHex) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hex::encode(crypto::dhPrime(DhGroup::Group14)), primeHex);

  // Two key pairs are made in the same group, and b's public key is exported so that pkeyutl can
  // derive a's shared secret with it.
  run("openssl genpkey -paramfile " + params + " -out " + a);
  run("openssl genpkey -paramfile " + params + " -out " + b);
  run("openssl pkey -in " + b + " -pubout -out " + bpub);
  // od and tr turn the raw derived bytes into one unbroken lowercase hex string.
  std::string derived = run("openssl pkeyutl -derive -inkey " + a + " -peerkey " + bpub +
                            " | od -An -v -tx1 | tr -d ' \\n'");
  std::string aText = run("openssl pkey -in " + a + " -text -noout");
  std::string bText = run("openssl pkey -in " + b + " -text -noout");
  // The directory is removed once every openssl output has been captured, before the parsed values
  // are checked.
  std::filesystem::remove_all(dir);
  Bytes aPriv = textField(aText, "private-key"), bPub = textField(bText, "public-key");
  ASSERT_FALSE(aPriv.empty());
  ASSERT_FALSE(bPub.empty());
  ASSERT_FALSE(derived.empty());
  // Our derivation uses a's private exponent and b's public value taken from openssl's text dumps,
  // so it must reproduce openssl's secret exactly.
  auto k = crypto::dhSharedSecret(DhGroup::Group14, SecretBytes(aPriv.begin(), aPriv.end()), bPub);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(hex::encode(*k), stripZeros(derived));
}

TEST(Dh, GeneratedPairsAgree) {
  auto a = crypto::dhGenerate(DhGroup::Group14), b = crypto::dhGenerate(DhGroup::Group14);
  // More than 200 bytes means over 1600 bits, which rules out a short exponent.
  EXPECT_GT(a.privateKey.size(), 200u);  // a full-size exponent, not a short one
  auto ab = crypto::dhSharedSecret(DhGroup::Group14, a.privateKey, b.publicKey);
  auto ba = crypto::dhSharedSecret(DhGroup::Group14, b.privateKey, a.publicKey);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex::encode(*ab), hex::encode(*ba));
  EXPECT_NE(hex::encode(a.publicKey), hex::encode(b.publicKey));
}

TEST(Dh, PeerValueRange) {
  auto kp = crypto::dhGenerate(DhGroup::Group14);
  Bytes p(crypto::dhPrime(DhGroup::Group14).begin(), crypto::dhPrime(DhGroup::Group14).end());
  Bytes pMinus1 = p, pMinus2 = p;
  // The group 14 prime ends in 0xff bytes, so subtracting from the last byte alone needs no
  // borrow.
  pMinus1.back() -= 1;
  pMinus2.back() -= 2;
  // 2^2048 is a 1 followed by 256 zero bytes, one byte longer than p.
  Bytes twoTo2048(257, 0);
  twoTo2048[0] = 1;
  // Accepted peer values run from 2 to p - 2. The value counts, not its length: {0, 0, 2} is
  // accepted like {2}, and the empty value is refused.
  struct Case { Bytes f; bool ok; } cases[] = {
      {Bytes{}, false}, {Bytes{0}, false},  {Bytes{1}, false}, {Bytes{2}, true},
      {Bytes{0, 0, 2}, true}, {pMinus2, true}, {pMinus1, false}, {p, false},
      {twoTo2048, false},
  };
  for (const auto& c : cases) {
    auto k = crypto::dhSharedSecret(DhGroup::Group14, kp.privateKey, c.f);
    EXPECT_EQ(bool(k), c.ok) << hex::encode(c.f);
    // The error text is only checked when a refusal was expected and happened. A wrong acceptance
    // is already reported by the EXPECT above.
    if (!c.ok && !k) {
      EXPECT_EQ(k.error().text(), "dh: public value out of range");
    }
  }
}
