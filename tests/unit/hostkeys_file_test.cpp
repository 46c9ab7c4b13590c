// Reading known_hosts content: lines, comments, markers, words, keys and every reason a line
// fails with, as the loaded file reports it ("knownhosts: <file>:<line>: <reason>").
#include <gtest/gtest.h>

#include <functional>

#include "hostkeys/known_hosts.hpp"
#include "hostkeys_test_support.hpp"
#include "ssh/wire.hpp"

using namespace vx;
using namespace vx::hostkeys;
using namespace vx::hostkeys::testing;

namespace {

std::string b64(const Bytes& b) { return base64::encode(b); }

Result<HostKeySet> parse(const std::string& text) {
  return parseKnownHosts(asBytes(text), "kh");
}

class KnownHostsFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    ed_ = keygen(*dir_ / "ed");
    rsa_ = keygen(*dir_ / "rsa", "rsa", "-b 2048");
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline ScratchDir* dir_;
  static inline std::string ed_, rsa_;
};

}  // namespace

TEST_F(KnownHostsFile, EntriesMarkersAndWords) {
  std::string edKey = keyWord(ed_), rsaKey = keyWord(rsa_);
  std::string text =
      "# a comment\n"
      "\n"
      "   # indented comment\n"
      "host1,host2 ssh-ed25519 " + edKey + " trailing comment words\r\n"
      "\t host3\t \tssh-rsa   " + edKey + "\n"  // type word names another format: ignored
      "@cert-authority *.example.com ssh-rsa " + rsaKey + "\n"
      "@revoked ! ssh-rsa " + rsaKey + "\n"  // the host field of a revocation is not read
      "@other host4 " + edKey + "\n";       // any other @word is a host field
  // "@other" is not a marker, so it becomes the host field and each word after it shifts one place
  // to the right.
  auto set = parse(text);
  // "@other host4 KEY": the key type word is host4 and the key word "KEY" is base64 of ed;
  // it loads as an entry for the pattern "@other".
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->entries.size(), 4u);
  EXPECT_EQ(set->entries[0].line, 4);
  EXPECT_EQ(set->entries[0].fileName, "kh");
  EXPECT_EQ(set->entries[1].line, 5);
  EXPECT_EQ(set->entries[1].key->type(), "ssh-ed25519");
  EXPECT_FALSE(set->entries[1].certAuthority);
  EXPECT_TRUE(set->entries[2].certAuthority);
  EXPECT_EQ(set->entries[2].key->type(), "ssh-rsa");
  EXPECT_TRUE(matchesHost(set->entries[3].matcher, "@other", "22"));
  ASSERT_EQ(set->revoked.size(), 1u);
  EXPECT_EQ(set->revoked.begin()->second.line, 7);
  EXPECT_EQ(set->revoked.begin()->first, parseLine(rsa_)->marshal());
}

TEST_F(KnownHostsFile, LineReasons) {
  std::string edKey = keyWord(ed_);
  Bytes edWire = parseLine(ed_)->marshal();
  // Builds raw SSH wire bytes with the given writer calls and base64-encodes them, so a malformed
  // key blob can pass the base64 stage and fail only in key parsing.
  auto wire = [](auto&& f) {
    ssh::Writer w;
    f(w);
    return b64(w.take());
  };
  // A valid ed25519 blob with one extra zero byte appended. It should fail only with trailing
  // junk.
  Bytes junk = edWire;
  junk.push_back(0);
  // Type word "x" is ignored, as in the test above, so the key cases fail only on their blob.
  // {0,0} is too short to hold a 4-byte length, and a 31-byte Ed25519 key is one byte short of 32.
  // The "byte 16" case has 19 characters, so its last, incomplete group of four begins at offset
  // 16.
  struct Case { std::string line, reason; } cases[] = {
      {"host", "knownhosts: missing host pattern"},
      {"@revoked", "knownhosts: missing host pattern"},
      {"@cert-authority host", "knownhosts: missing host pattern"},
      {"host ssh-ed25519", "knownhosts: missing key type pattern"},
      {"host ssh-ed25519 AAAA!AAA", "illegal base64 data at input byte 4"},
      {"host ssh-ed25519 AAAAC3NzaC1lZDI1NTE", "illegal base64 data at input byte 16"},
      {"@other host ssh-ed25519 " + edKey, "illegal base64 data at input byte 3"},
      {"! ssh-ed25519 " + edKey, "knownhosts: negation without following hostname"},
      {"[10.0.0.2] ssh-ed25519 " + edKey, "address [10.0.0.2]: missing port in address"},
      {"|1|abc ssh-ed25519 " + edKey, "knownhosts: got 3 components, want 3"},
      {"host x " + b64({0, 0}), "ssh: short read"},
      {"host x " + wire([](ssh::Writer& w) { w.string("foo-key"); }),
       "ssh: unknown key algorithm: foo-key"},
      {"host x " + wire([](ssh::Writer& w) { w.string("rsa-sha2-256"); }),
       "ssh: signature algorithm \"rsa-sha2-256\" isn't a key format; key is malformed and "
       "should be re-encoded with type \"ssh-rsa\""},
      {"host x " + wire([](ssh::Writer& w) { w.string("ssh-ed25519"); }),
       "ssh: parse error in message type 0"},
      {"host x " + b64(junk), "ssh: trailing junk in public key"},
      {"host x " + wire([](ssh::Writer& w) { w.string("ssh-ed25519").string(Bytes(31, 7)); }),
       "invalid size 31 for Ed25519 public key"},
      {"host x " + wire([](ssh::Writer& w) {
         w.string("ssh-rsa").mpint(Bytes{1, 0, 0, 1}).mpint(Bytes(256, 0xC5));
       }),
       "ssh: exponent too large"},
      {"host x " + wire([](ssh::Writer& w) {
         w.string("ssh-rsa").mpint(Bytes{4}).mpint(Bytes(256, 0xC5));
       }),
       "ssh: incorrect exponent"},
  };
  for (const auto& c : cases) {
    auto set = parse("# first\n" + c.line + "\n");
    ASSERT_FALSE(set) << c.line;
    EXPECT_EQ(set.error().text(), "knownhosts: kh:2: " + c.reason) << c.line;
  }
}

TEST_F(KnownHostsFile, FirstBadLineEndsLoading) {
  std::string good = "host ssh-ed25519 " + keyWord(ed_) + "\n";
  auto set = parse(good + good + "\n#c\nbroken\n" + good);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "knownhosts: kh:5: knownhosts: missing host pattern");
}

// A leading UTF-8 byte order mark is not stripped. It becomes part of the first host pattern and
// so only matches a host name that carries the same bytes.
TEST_F(KnownHostsFile, ByteOrderMarkBelongsToFirstWord) {
  const std::string bom = "\xEF\xBB\xBF";
  auto set = parse(bom + "host ssh-ed25519 " + keyWord(ed_) + "\n");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_FALSE(matchesHost(set->entries[0].matcher, "host", "22"));
  EXPECT_TRUE(matchesHost(set->entries[0].matcher, bom + "host", "22"));

  auto comment = parse(bom + "# just a comment\n");
  ASSERT_FALSE(comment);  // an entry line now, not a comment
  EXPECT_NE(comment.error().text().find("knownhosts: kh:1: "), std::string::npos);
}

// The limit counts every byte of a line except its line feed, carriage return included. Each tail
// builds a line of exactly kMaxLineBytes, which must load, and one byte more, which must fail. The
// too-long error carries no file name or line number.
TEST_F(KnownHostsFile, LineLengthLimit) {
  std::string entry = "host ssh-ed25519 " + keyWord(ed_) + " ";
  auto padded = [&](size_t total, const std::string& tail) {
    return entry + std::string(total - entry.size() - tail.size(), 'c') + tail;
  };
  // Parsed from memory, and loaded from a file, which is read in pieces far shorter than a
  // line: the limit must hold the same across piece boundaries.
  ScratchDir dir;
  std::function<Result<HostKeySet>(const std::string&)> ways[] = {
      [&](const std::string& text) { return parse(text); },
      [&](const std::string& text) {
        writeText(dir / "kh", text);
        return loadKnownHosts(dir / "kh");
      }};
  for (const auto& read : ways) {
    for (std::string tail : {"", "\r"}) {
      // The 20000-byte comment line comes first, so the long entry starts partway through a read
      // buffer.
      auto ok = read("# " + std::string(20000, 'x') + "\n" + padded(kMaxLineBytes, tail) + "\n");
      ASSERT_TRUE(ok) << ok.error().text();
      EXPECT_EQ(ok->entries.size(), 1u);
      EXPECT_EQ(ok->entries[0].line, 2);
      auto tooLong = read("#\n" + padded(kMaxLineBytes + 1, tail) + "\n");
      ASSERT_FALSE(tooLong);
      EXPECT_EQ(tooLong.error().text(), "knownhosts: line too long (more than 65535 bytes)");
    }
    // The last line without a line feed counts the same.
    EXPECT_TRUE(read(padded(kMaxLineBytes, "")));
    EXPECT_FALSE(read(padded(kMaxLineBytes + 1, "")));
    // A comment line is held to the same limit as an entry.
    EXPECT_FALSE(read(std::string(3 * kMaxLineBytes, '#')));
  }
}

// The parsed RSA key is re-marshalled, and the test checks that the result equals the canonical
// bytes of the key file.
TEST_F(KnownHostsFile, EquivalentEncodingsOfOneKeyCompareEqual) {
  // An RSA key whose modulus carries extra leading zero bytes is the same key.
  auto rsa = parseLine(rsa_);
  Bytes canonical = rsa->marshal();
  ssh::Reader r(canonical);
  // Skips the key type name so that the exponent and modulus can be read out.
  r.text();
  auto e = r.mpint();
  auto n = r.mpint();
  ssh::Writer w;
  // An mpint has the same length-prefixed layout as a string, so writing e and n with string()
  // rebuilds a valid blob.
  w.string("ssh-rsa").string(e);
  Bytes padded(3, 0);
  append(padded, n);
  w.string(padded);
  auto set = parse("host ssh-rsa " + b64(w.take()) + "\n");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->entries[0].wire, canonical);
}

// Errors from a loaded file name the full path given to loadKnownHosts rather than a short label.
TEST(KnownHostsLoad, ReadsFileAndReportsOpenErrors) {
  ScratchDir dir;
  std::string pub = keygen(dir / "k");
  writeText(dir / "kh", "host " + pub + "\nbad\n");
  auto set = loadKnownHosts(dir / "kh");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "knownhosts: " + (dir / "kh") + ":2: knownhosts: missing host pattern");

  auto missing = loadKnownHosts(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find(dir / "absent"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));  // loading never creates

  // A zero-byte file is valid and loads with no entries.
  writeText(dir / "empty", "");
  auto empty = loadKnownHosts(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}
