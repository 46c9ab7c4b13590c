// Judging presented host keys: accepted, unknown or changed (the key error and its wanted
// keys), revoked, and host certificates made by ssh-keygen, checked against a fixed clock.
#include <gtest/gtest.h>

#include <limits>

#include "hostkeys/known_host_check.hpp"
#include "hostkeys_test_support.hpp"

using namespace vx;
using namespace vx::hostkeys;
using namespace vx::hostkeys::testing;

namespace {

// The text is parsed under the source name "kh". A parse failure is recorded and an empty set is
// returned, so the cases that follow fail instead of crashing.
HostKeySet setOf(const std::string& text) {
  auto set = parseKnownHosts(asBytes(text), "kh");
  EXPECT_TRUE(set) << set.error().text();
  return set ? std::move(*set) : HostKeySet{};
}

// Outcome in words: "accepted", "unknown", "changed N" (N wanted keys) or the error text.
std::string judge(const HostKeySet& set, const std::string& host, const ssh::PublicKey& key,
                  int64_t now = 1'700'000'000) {
  // The remote address is fixed and the default clock is 1.7e9 seconds. A WantedKeys detail must
  // come as a KeyError, with no keys meaning "unknown". Any other error is returned as its text.
  auto r = checkKnownHost(set, host, "127.0.0.1:40000", key, now);
  if (r) return "accepted";
  if (const WantedKeys* w = wantedKeysOf(r.error())) {
    EXPECT_TRUE(r.error().is(ErrorKind::KeyError));
    return w->keys.empty() ? "unknown" : "changed " + std::to_string(w->keys.size());
  }
  return r.error().text();
}

class CheckTest : public ::testing::Test {
 protected:
  // The keys are generated once for the whole suite, and the static fields keep their public-key
  // lines. The CA key signs the host key in certify.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    a_ = keygen(*dir_ / "a");
    b_ = keygen(*dir_ / "b");
    ecdsa_ = keygen(*dir_ / "ecdsa", "ecdsa");
    rsa_ = keygen(*dir_ / "rsa", "rsa", "-b 2048");
    ca_ = keygen(*dir_ / "ca");
    host_ = keygen(*dir_ / "host");
  }
  static void TearDownTestSuite() { delete dir_; }

  // Signs the host key with the CA; returns the certificate's public line.
  static std::string certify(const std::string& args) {
    // The old certificate is deleted first so that a failed ssh-keygen cannot leave a previous
    // certificate to be read. ssh-keygen writes host-cert.pub beside host.pub, so each call
    // replaces the last.
    std::string cert = *dir_ / "host-cert.pub";
    std::filesystem::remove(cert);
    EXPECT_EQ(shell("ssh-keygen -q -s '" + (*dir_ / "ca") + "' -I test-id " + args + " '" +
                    (*dir_ / "host.pub") + "'"),
              0);
    return std::string(trimSpace(readText(cert)));
  }
  // The key must be a certificate; otherwise a failure is recorded.
  static const ssh::Certificate& asCert(const ssh::PublicKeyPtr& key) {
    const ssh::Certificate* c = key->asCertificate();
    EXPECT_NE(c, nullptr);
    return *c;
  }

  static inline ScratchDir* dir_;
  static inline std::string a_, b_, ecdsa_, rsa_, ca_, host_;
};

}  // namespace

TEST_F(CheckTest, PlainKeys) {
  auto a = parseLine(a_), b = parseLine(b_), ecdsa = parseLine(ecdsa_), rsa = parseLine(rsa_);
  HostKeySet set = setOf("10.0.0.2 " + a_ + "\n"
                         "[10.0.0.2]:2222 " + b_ + "\n"
                         "dup " + a_ + "\ndup " + a_ + "\n"
                         "rsahost " + rsa_ + "\n"
                         "*.corp,!bad.corp " + a_ + "\n");
  // Port 22 matches the unbracketed entry, and any other port matches only a bracketed one.
  // "changed N" counts the stored keys for that host.
  struct Case { std::string host; ssh::PublicKeyPtr key; std::string outcome; } cases[] = {
      {"10.0.0.2:22", a, "accepted"},
      {"10.0.0.2:22", b, "changed 1"},
      {"10.0.0.2:2222", b, "accepted"},
      {"10.0.0.2:2222", a, "changed 1"},
      {"10.0.0.2:022", a, "unknown"},  // ports are text
      {"localhost:22", a, "unknown"},  // only the dial address counts
      {"dup:22", b, "changed 2"},      // duplicates kept
      {"rsahost:22", ecdsa, "changed 1"},  // another format than the stored one
      {"x.corp:22", a, "accepted"},
      {"bad.corp:22", a, "unknown"},
      {"[::1]:22", a, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(set, c.host, *c.key), c.outcome) << c.host;

  // An empty remote address is refused. A host with no port is refused too, but not as a key
  // error, since no wanted keys are attached.
  auto noRemote = checkKnownHost(set, "10.0.0.2:22", "", *a);
  EXPECT_FALSE(noRemote);
  auto noPort = checkKnownHost(set, "10.0.0.2", "127.0.0.1:1", *a);
  ASSERT_FALSE(noPort);
  EXPECT_FALSE(wantedKeysOf(noPort.error()));
}

TEST_F(CheckTest, RevokedKeysForEveryHost) {
  auto a = parseLine(a_), b = parseLine(b_);
  // The @revoked line's host pattern matches nothing, yet the revoked key is refused for any host.
  // b, which is not revoked, is judged against host's stored key.
  HostKeySet set = setOf("@revoked nothing-matches-this " + a_ + "\nhost " + a_ + "\n");
  EXPECT_EQ(judge(set, "host:22", *a), "knownhosts: key is revoked");
  EXPECT_EQ(judge(set, "elsewhere:2222", *a), "knownhosts: key is revoked");
  EXPECT_EQ(judge(set, "host:22", *b), "changed 1");
}

TEST_F(CheckTest, AuthorityEntryAgainstPlainKeys) {
  auto ca = parseLine(ca_), a = parseLine(a_);
  HostKeySet set = setOf("@cert-authority *.example.com " + ca_ + "\n");
  // A plain key on a host covered only by an authority is reported as changed with one wanted key.
  // The CA's own key presented plainly is accepted.
  EXPECT_EQ(judge(set, "srv.example.com:22", *a), "changed 1");
  EXPECT_EQ(judge(set, "srv.example.com:22", *ca), "accepted");
  EXPECT_EQ(judge(set, "srv.other.com:22", *a), "unknown");
}

TEST_F(CheckTest, HostCertificates) {
  // "*" covers port 22 and "[*]:2222" covers port 2222, so host1:2200 is matched by neither.
  std::string caLines = "@cert-authority *,[*]:2222 " + ca_ + "\n";
  HostKeySet set = setOf(caLines);
  auto cert = parseLine(certify("-h -n host1,host2 -z 42 -V 20200101Z:20300101Z"));
  const ssh::Certificate& c = asCert(cert);
  ASSERT_EQ(c.certType, ssh::Certificate::kHostCert);
  // The validity window runs from validAfter inclusive to validBefore exclusive, as the cases at
  // after, after - 1, before - 1 and before show.
  int64_t after = static_cast<int64_t>(c.validAfter), before = static_cast<int64_t>(c.validBefore);
  ASSERT_LT(after, before);

  // "[host1]:22" is accepted like host1:22. Principals are compared case-sensitively, so HOST1 is
  // refused.
  struct Case { std::string host; int64_t now; std::string outcome; } cases[] = {
      {"host1:22", after, "accepted"},
      {"host2:2222", before - 1, "accepted"},
      {"[host1]:22", after + 10, "accepted"},
      {"host3:22", after + 10,
       "ssh: principal \"host3\" not in the set of valid principals for given certificate: "
       "[\"host1\" \"host2\"]"},
      {"HOST1:22", after + 10,
       "ssh: principal \"HOST1\" not in the set of valid principals for given certificate: "
       "[\"host1\" \"host2\"]"},
      {"host1:22", after - 1, "ssh: cert is not yet valid"},
      {"host1:22", before, "ssh: cert has expired"},
      {"host1:2200", after, "ssh: no authorities for hostname: host1:2200"},
  };
  for (const auto& k : cases) EXPECT_EQ(judge(set, k.host, *cert, k.now), k.outcome) << k.host;

  // No authority entry, an authority for other hosts, or the CA key only as a plain entry.
  for (std::string text : {std::string(), "@cert-authority other " + ca_ + "\n",
                           "host1 " + ca_ + "\n", "@cert-authority * " + a_ + "\n"})
    EXPECT_EQ(judge(setOf(text), "host1:22", *cert, after),
              "ssh: no authorities for hostname: host1:22")
        << text;

  // A revoked certificate names its serial; a revoked authority does not stop its certificates.
  std::string revoked = certify("-h -n host1 -z 42");
  // A revoked certificate line is reported with the certificate's serial, 42.
  EXPECT_EQ(judge(setOf(caLines + "@revoked * " + revoked + "\n"), "host1:22",
                  *parseLine(revoked)),
            "ssh: certificate serial 42 revoked");
  auto forever = parseLine(certify("-h -n host1 -z 7"));
  EXPECT_EQ(judge(setOf(caLines + "@revoked * " + ca_ + "\n"), "host1:22", *forever), "accepted");
  // A certificate made without -V has validBefore at the uint64_t maximum, and it is accepted even
  // at clock 0.
  EXPECT_EQ(asCert(forever).validBefore, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(judge(set, "host1:22", *forever, 0), "accepted");

  // No principals: valid for every host the authority covers.
  EXPECT_EQ(judge(set, "anything:2222", *parseLine(certify("-h"))), "accepted");

  // A user certificate is no host key.
  EXPECT_EQ(judge(set, "host1:22", *parseLine(certify("-n host1"))),
            "ssh: certificate presented as a host key has type 1");
}

TEST_F(CheckTest, CertificateOptionsAndSignature) {
  HostKeySet set = setOf("@cert-authority * " + ca_ + "\n");
  auto cert = parseLine(certify("-h -n host1"));
  ssh::Certificate changed = asCert(cert);

  // The value is an SSH string: a 4-byte length of 2, then "ls".
  changed.criticalOptions = {{"force-command", toBytes(std::string_view("\0\0\0\2ls", 6))}};
  // This edited certificate also no longer matches its signature, yet the option error is
  // reported, so critical options are checked before the signature.
  EXPECT_EQ(judge(set, "host1:22", changed),
            "ssh: unsupported critical option \"force-command\" in certificate");

  // "source-address" is allowed; the altered certificate then fails its signature.
  changed.criticalOptions = {{"source-address", {}}};
  EXPECT_EQ(judge(set, "host1:22", changed), "ssh: certificate signature does not verify");

  changed = asCert(cert);
  // Changing the key ID alone breaks the signature. The untouched original still passes, so the
  // failures come from the edits.
  changed.keyId = "someone-else";
  EXPECT_EQ(judge(set, "host1:22", changed), "ssh: certificate signature does not verify");
  EXPECT_EQ(judge(set, "host1:22", *cert), "accepted");
}
