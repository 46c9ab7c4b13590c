// Algorithm offer and choice: our lists in order, the first-of-ours rule, AEAD without MAC,
// the markers of the first exchange, and the no-common-algorithm texts.
#include <gtest/gtest.h>

#include "ssh/algorithms.hpp"
#include "ssh/negotiation.hpp"

namespace vx::ssh {
namespace {

using Names = std::vector<std::string>;

TEST(NegotiationTest, OfferListsAreOursInOrder) {
  // The argument selects the first key exchange (true) or a later one (false); only the first
  // offer carries the two markers appended below, and the shared lists are expected to be
  // identical in both.
  KexInit first = clientKexInit(true);
  KexInit later = clientKexInit(false);
  Names kex = {"mlkem768x25519-sha256",        "curve25519-sha256",
               "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
               "ecdh-sha2-nistp384",           "ecdh-sha2-nistp521",
               "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"};
  EXPECT_EQ(later.kex, kex);
  // The markers go after every real method, so under the first-of-ours rule they can never outrank
  // one; the no-common-algorithm test shows they are never chosen at all.
  kex.push_back("ext-info-c");
  kex.push_back("kex-strict-c-v00@openssh.com");
  EXPECT_EQ(first.kex, kex);
  // Certificate forms lead the host key list, so against a peer holding both, a certificate
  // algorithm wins over the plain form of the same key.
  EXPECT_EQ(first.hostKey,
            (Names{"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com",
                   "ssh-rsa-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com",
                   "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                   "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                   "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
                   "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                   "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa", "ssh-dss", "ssh-ed25519"}));
  // AEAD ciphers come first, so a peer that also holds AES-GCM gets it and no MAC is negotiated;
  // the MAC list only matters once a CTR cipher is chosen.
  Names ciphers = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                   "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr", "aes256-ctr"};
  Names macs = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"};
  EXPECT_EQ(first.cipherC2S, ciphers);
  EXPECT_EQ(first.cipherS2C, ciphers);
  EXPECT_EQ(first.macC2S, macs);
  EXPECT_EQ(first.macS2C, macs);
  EXPECT_EQ(first.compC2S, Names{"none"});
  EXPECT_EQ(first.compS2C, Names{"none"});
  EXPECT_TRUE(first.langC2S.empty() && first.langS2C.empty());
  EXPECT_FALSE(first.firstKexFollows);
  // The cookie is 16 bytes, and two calls give different cookies, so it is drawn fresh on each
  // call rather than fixed.
  EXPECT_EQ(first.cookie.size(), 16u);
  EXPECT_NE(first.cookie, later.cookie);
}

TEST(NegotiationTest, KexInitSurvivesTheWire) {
  KexInit k = clientKexInit(true);
  // A language name and firstKexFollows are set to non-default values so the round trip covers
  // fields clientKexInit leaves empty or false.
  k.langS2C = {"en"};
  k.firstKexFollows = true;
  auto back = parseKexInit(marshalKexInit(k));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cookie, k.cookie);
  EXPECT_EQ(back->kex, k.kex);
  EXPECT_EQ(back->macS2C, k.macS2C);
  EXPECT_EQ(back->langS2C, k.langS2C);
  EXPECT_TRUE(back->firstKexFollows);

  Bytes cut = marshalKexInit(k);
  // Dropping three bytes ends the message partway through its final fields; the parser must refuse
  // it rather than default the missing tail.
  cut.resize(cut.size() - 3);
  auto bad = parseKexInit(cut);
  ASSERT_FALSE(bad);
  // The error names the message type number of the KEXINIT being parsed.
  EXPECT_EQ(bad.error().text(), "ssh: parse error in message type 20");
}

// A server offer shaped like a typical OpenSSH server's.
KexInit serverOffer() {
  // The cookie is a fixed pattern because only the name lists take part in negotiation.
  KexInit s;
  s.cookie = Bytes(16, 7);
  // The server's first key exchange is one we do not offer, and the server lists its own markers;
  // neither may be chosen.
  s.kex = {"sntrup761x25519-sha512@openssh.com", "curve25519-sha256", "ecdh-sha2-nistp256",
           "diffie-hellman-group14-sha256", "ext-info-s", "kex-strict-s-v00@openssh.com"};
  s.hostKey = {"rsa-sha2-512", "rsa-sha2-256", "ecdsa-sha2-nistp256", "ssh-ed25519"};
  s.cipherC2S = s.cipherS2C = {"chacha20-poly1305@openssh.com", "aes128-ctr", "aes256-ctr",
                               "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"};
  s.macC2S = s.macS2C = {"umac-64-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                         "hmac-sha2-256-etm@openssh.com", "hmac-sha1"};
  s.compC2S = s.compS2C = {"none", "zlib@openssh.com"};
  return s;
}

// The want fields follow Negotiated's order: kex, host key, cipher and MAC in each direction, then
// compression in each direction; an empty MAC means an AEAD cipher was chosen. In the typical case
// our curve25519-sha256 wins over the server's first choice, ecdsa-sha2-nistp256 beats the
// server's rsa-sha2-512 because our plain ECDSA names precede RSA, and aes128-gcm beats the
// server's chacha20.
TEST(NegotiationTest, ChoosesOurFirstNameThePeerHolds) {
  struct Case {
    const char* name;
    void (*edit)(KexInit&);
    Negotiated want;
  };
  std::vector<Case> cases = {
      {"typical server", [](KexInit&) {},
       {"curve25519-sha256", "ecdsa-sha2-nistp256", "aes128-gcm@openssh.com",
        "aes128-gcm@openssh.com", "", "", "none", "none"}},
      {"directions chosen separately",
       [](KexInit& s) {
         // C2S and S2C are chosen independently: C2S picks aes192-ctr because it comes before
         // aes256-ctr in our list, which then needs hmac-sha2-256-etm; S2C gets chacha20, an AEAD
         // cipher, so no MAC.
         s.cipherC2S = {"aes256-ctr", "aes192-ctr"};
         s.cipherS2C = {"chacha20-poly1305@openssh.com"};
       },
       {"curve25519-sha256", "ecdsa-sha2-nistp256", "aes192-ctr", "chacha20-poly1305@openssh.com",
        "hmac-sha2-256-etm@openssh.com", "", "none", "none"}},
      {"only plain MACs in common",
       [](KexInit& s) {
         // Our MAC order is 256-etm, 512-etm, hmac-sha2-256, hmac-sha2-512, hmac-sha1,
         // hmac-sha1-96, so from the server's {hmac-sha1-96, hmac-sha2-512} the second is ours
         // earlier and is chosen.
         s.cipherC2S = s.cipherS2C = {"aes256-ctr"};
         s.macC2S = s.macS2C = {"hmac-sha1-96", "hmac-sha2-512"};
       },
       {"curve25519-sha256", "ecdsa-sha2-nistp256", "aes256-ctr", "aes256-ctr", "hmac-sha2-512",
        "hmac-sha2-512", "none", "none"}},
      {"AEAD needs no MAC even when none is common",
       [](KexInit& s) { s.macC2S = s.macS2C = {"umac-128@openssh.com"}; },
       {"curve25519-sha256", "ecdsa-sha2-nistp256", "aes128-gcm@openssh.com",
        "aes128-gcm@openssh.com", "", "", "none", "none"}},
      {"rsa host key order is ours",
       [](KexInit& s) { s.hostKey = {"rsa-sha2-512", "ssh-rsa", "rsa-sha2-256"}; },
       {"curve25519-sha256", "rsa-sha2-256", "aes128-gcm@openssh.com", "aes128-gcm@openssh.com", "",
        "", "none", "none"}},
  };
  // Each case edits a fresh server offer, so one case's changes never leak into the next.
  for (auto& c : cases) {
    KexInit s = serverOffer();
    c.edit(s);
    // clientKexInit(true) is rebuilt per case; only the names matter, not the random cookie.
    auto got = negotiate(clientKexInit(true), s);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->kex, c.want.kex) << c.name;
    EXPECT_EQ(got->hostKey, c.want.hostKey) << c.name;
    EXPECT_EQ(got->cipherC2S, c.want.cipherC2S) << c.name;
    EXPECT_EQ(got->cipherS2C, c.want.cipherS2C) << c.name;
    EXPECT_EQ(got->macC2S, c.want.macC2S) << c.name;
    EXPECT_EQ(got->macS2C, c.want.macS2C) << c.name;
    EXPECT_EQ(got->compC2S, c.want.compC2S) << c.name;
    EXPECT_EQ(got->compS2C, c.want.compS2C) << c.name;
  }
}

// The expected text is rebuilt from our own offer list for the failing category, so it follows any
// change to clientKexInit's lists.
TEST(NegotiationTest, NoCommonAlgorithmNamesTheCategoryAndBothLists) {
  struct Case {
    const char* name;
    void (*edit)(KexInit&);
    const char* category;
    Names peer;
  };
  std::vector<Case> cases = {
      // The first-exchange markers are never a choice, even when the peer echoes them.
      {"kex", [](KexInit& s) { s.kex = {"ext-info-c", "kex-strict-c-v00@openssh.com"}; },
       "key exchange", {"ext-info-c", "kex-strict-c-v00@openssh.com"}},
      {"host key", [](KexInit& s) { s.hostKey = {"sk-ssh-ed25519@openssh.com"}; }, "host key",
       {"sk-ssh-ed25519@openssh.com"}},
      {"c2s cipher", [](KexInit& s) { s.cipherC2S = {"3des-cbc", "aes128-cbc"}; },
       "client to server cipher", {"3des-cbc", "aes128-cbc"}},
      {"s2c cipher", [](KexInit& s) { s.cipherS2C = {}; }, "server to client cipher", {}},
      {"c2s mac",
       [](KexInit& s) {
         // The C2S cipher is forced to a CTR cipher so a MAC is actually required; with AES-GCM
         // still common, the MAC lists would be ignored and nothing would fail.
         s.cipherC2S = {"aes128-ctr"};
         s.macC2S = {"umac-64@openssh.com"};
       },
       "client to server MAC", {"umac-64@openssh.com"}},
      {"s2c mac",
       [](KexInit& s) {
         // The same forcing is applied to the S2C direction, so that its MAC is checked.
         s.cipherS2C = {"aes128-ctr"};
         s.macS2C = {"hmac-md5"};
       },
       "server to client MAC", {"hmac-md5"}},
      {"c2s compression", [](KexInit& s) { s.compC2S = {"zlib"}; },
       "client to server compression", {"zlib"}},
      {"s2c compression", [](KexInit& s) { s.compS2C = {"zlib"}; },
       "server to client compression", {"zlib"}},
      // Categories are settled in order: the key exchange is reported before the cipher.
      {"first failing category wins",
       [](KexInit& s) {
         // Both categories fail here, but only the key exchange is named, because it is settled
         // first.
         s.kex = {"diffie-hellman-group1-sha1"};
         s.cipherC2S = {"3des-cbc"};
       },
       "key exchange", {"diffie-hellman-group1-sha1"}},
  };
  // Our offer is built once and passed to every negotiate call, so the "we offered" text matches
  // exactly the lists that were used.
  KexInit ours = clientKexInit(true);
  for (auto& c : cases) {
    KexInit s = serverOffer();
    c.edit(s);
    auto got = negotiate(ours, s);
    ASSERT_FALSE(got) << c.name;
    std::string category = c.category;
    // The C2S lists stand in for the S2C categories too, which holds only because our two
    // directions carry identical lists, as the first test checks.
    const Names& offered = category == "key exchange"          ? ours.kex
                           : category == "host key"            ? ours.hostKey
                           : category.find("cipher") != std::string::npos ? ours.cipherC2S
                           : category.find("MAC") != std::string::npos    ? ours.macC2S
                                                                          : ours.compC2S;
    // The names are joined with single spaces inside brackets; an empty list gives "[]".
    auto bracket = [](const Names& n) {
      std::string s = "[";
      for (size_t i = 0; i < n.size(); ++i) s += (i ? " " : "") + n[i];
      return s + "]";
    };
    EXPECT_EQ(got.error().text(), "ssh: no common algorithm for " + category +
                                      "; we offered: " + bracket(offered) +
                                      ", peer offered: " + bracket(c.peer))
        << c.name;
  }
}

TEST(NegotiationTest, ExactTextForAServerWithForeignCiphers) {
  KexInit s = serverOffer();
  s.cipherC2S = {"aes128-cbc", "3des-cbc"};
  // A later-exchange offer is used to show the cipher list, and so the reported text, does not
  // depend on the first-exchange flag.
  auto got = negotiate(clientKexInit(false), s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "ssh: no common algorithm for client to server cipher; we offered: "
            "[aes128-gcm@openssh.com aes256-gcm@openssh.com chacha20-poly1305@openssh.com "
            "aes128-ctr aes192-ctr aes256-ctr], peer offered: [aes128-cbc 3des-cbc]");
}

}  // namespace
}  // namespace vx::ssh
