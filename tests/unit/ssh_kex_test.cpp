// Key exchange methods: a full loopback exchange per method against the test server half
// (both sides must reach the same K and hash fields), and the refusals of bad replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kex_server.hpp"
#include "crypto/dh.hpp"
#include "crypto/ecdh.hpp"
#include "crypto/x25519.hpp"
#include "ssh/kex.hpp"
#include "util/hex.hpp"

using namespace vx;

namespace {

// Fixed host key and signature blobs that the test server places in each reply; the client must
// hand them back unchanged.
const Bytes kHostKey = toBytes("host key blob");
const Bytes kSignature = toBytes("signature blob");

// The exact order in which kexAlgorithms() must list its entries; OrderAndLookup compares the
// whole name list against it.
const std::vector<std::string> kPreference = {
    "mlkem768x25519-sha256",        "curve25519-sha256",
    "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",           "ecdh-sha2-nistp521",
    "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"};

// Byte values are compared as hex strings so that a mismatch prints as readable text.
std::string hx(ByteView b) { return hex::encode(b); }

// Runs init on a fresh client of the method and returns it with the init message.
std::pair<std::unique_ptr<ssh::KexMethod>, Bytes> start(std::string_view name) {
  const ssh::KexAlgorithm* alg = ssh::findKexAlgorithm(name);
  EXPECT_NE(alg, nullptr) << name;
  auto client = alg->make();
  auto init = client->initMessage();
  EXPECT_TRUE(init) << name;
  // If init fails, an empty message is returned so the test goes on and the later assertions
  // report the failure.
  return {std::move(client), init ? *init : Bytes{}};
}

}  // namespace

TEST(KexTable, OrderAndLookup) {
  const auto& table = ssh::kexAlgorithms();
  std::vector<std::string> names;
  for (const auto& alg : table) {
    names.push_back(alg.name);
    // Lookup by name must return a pointer to the same table entry that is being iterated.
    EXPECT_EQ(ssh::findKexAlgorithm(alg.name), &alg);
    // The expected hash comes from the name alone: nistp384 gives Sha384, nistp521 gives Sha512, a
    // "-sha1" suffix gives Sha1, and anything else gives Sha256. For example,
    // "diffie-hellman-group14-sha1" expects Sha1 and "ecdh-sha2-nistp256" expects Sha256.
    crypto::HashAlg want = alg.name.find("nistp384") != std::string::npos ? crypto::HashAlg::Sha384
                           : alg.name.find("nistp521") != std::string::npos
                               ? crypto::HashAlg::Sha512
                           : alg.name.ends_with("-sha1") ? crypto::HashAlg::Sha1
                                                         : crypto::HashAlg::Sha256;
    EXPECT_EQ(alg.hash, want) << alg.name;
  }
  EXPECT_EQ(names, kPreference);
  // A method name absent from the table, and the empty name, must both give null.
  EXPECT_EQ(ssh::findKexAlgorithm("diffie-hellman-group1-sha1"), nullptr);
  EXPECT_EQ(ssh::findKexAlgorithm(""), nullptr);
}

TEST(KexLoopback, EveryMethodAgreesWithServer) {
  for (const auto& alg : ssh::kexAlgorithms()) {
    SCOPED_TRACE(alg.name);
    // Three rounds, each with a fresh client and a fresh server response, so the test covers more
    // than one key pair per method.
    for (int round = 0; round < 3; ++round) {
      auto [client, init] = start(alg.name);
      auto server = testkex::serverRespond(alg.name, init, kHostKey, kSignature);
      ASSERT_TRUE(server) << server.error().text();
      auto reply = client->handleReply(server->reply);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->hostKey, kHostKey);
      EXPECT_EQ(reply->signature, kSignature);
      EXPECT_EQ(hx(reply->hashTail), hx(server->hashTail));
      EXPECT_EQ(hx(reply->sharedSecret), hx(server->sharedSecret));
      // A client is good for one exchange only.
      auto again = client->handleReply(server->reply);
      EXPECT_FALSE(again);
    }
  }
}

TEST(KexCurve25519, RefusesBadServerKeys) {
  // The all-zero key and the hex value must both fail inside x25519 because the shared secret
  // comes out zero. Keys of 31 and 33 bytes must fail the size check first.
  struct Case { Bytes value; std::string error; } cases[] = {
      {Bytes(32, 0), "ssh: curve25519 key exchange: x25519: shared secret is zero"},
      {*hex::decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
       "ssh: curve25519 key exchange: x25519: shared secret is zero"},
      {Bytes(31, 7), "ssh: curve25519 key exchange: server's public key has the wrong size"},
      {Bytes(33, 7), "ssh: curve25519 key exchange: server's public key has the wrong size"},
  };
  for (const auto& c : cases) {
    auto [client, init] = start("curve25519-sha256");
    auto reply = client->handleReply(testkex::replyMessage(kHostKey, c.value, false, kSignature));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), c.error);
  }
}

// A shared secret whose first byte is zero is the classic encoding slip: the mpint must drop
// it. The server side here draws keys until the secret starts with a zero byte.
TEST(KexLoopback, SharedSecretWithLeadingZeroByte) {
  // serverKey takes the client's public value Q_C and returns the server's public key with the raw
  // shared secret before any encoding.
  struct Case {
    const char* name;
    std::function<std::pair<Bytes, SecretBytes>(ByteView)> serverKey;  // Q_S and raw secret
  } cases[] = {
      {"curve25519-sha256",
       [](ByteView qc) {
         auto kp = crypto::x25519Generate();
         return std::make_pair(kp.publicKey, *crypto::x25519(kp.privateKey, qc));
       }},
      {"ecdh-sha2-nistp256",
       [](ByteView qc) {
         auto kp = crypto::ecdhGenerate(crypto::NistCurve::P256);
         return std::make_pair(kp.publicKey,
                               *crypto::ecdhSharedSecret(crypto::NistCurve::P256, kp.privateKey, qc));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, init] = start(c.name);
    auto qc = testkex::clientValue(init);
    ASSERT_TRUE(qc);
    std::pair<Bytes, SecretBytes> server;
    // Draws new server keys until the raw secret starts with 0x00, so this case is certain to
    // occur rather than left to chance; this may take many draws.
    do {
      server = c.serverKey(*qc);
    } while (server.second[0] != 0);
    auto reply = client->handleReply(
        testkex::replyMessage(kHostKey, server.first, false, kSignature));
    ASSERT_TRUE(reply) << reply.error().text();
    // mpintByHand encodes the raw secret on its own, as an independent check of the client's
    // encoding.
    EXPECT_EQ(hx(reply->sharedSecret), hx(testkex::mpintByHand(server.second)));
    // Minimal form: a zero first byte only as the sign pad before a top-bit-set byte.
    const SecretBytes& k = reply->sharedSecret;
    // The secret is a 4-byte length followed by the content, so k[4] is the first content byte.
    // For example, a raw secret of 00 9f ... drops the zero, then gets a sign pad because 0x9f has
    // its top bit set: k[4] is 0 and k[5] is 0x9f. A raw secret of 00 3a ... gives k[4] = 0x3a.
    EXPECT_TRUE(k[4] != 0 || (k[5] & 0x80)) << hx(k);
  }
}

TEST(KexEcdh, RefusesInvalidServerPoints) {
  for (const char* name : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
    SCOPED_TRACE(name);
    auto [probe, probeInit] = start(name);
    auto server = testkex::serverRespond(name, probeInit, kHostKey, kSignature);
    ASSERT_TRUE(server);
    // Flipping the low bit of the last coordinate byte is expected to move the point off the
    // curve.
    Bytes offCurve = server->serverValue;
    offCurve.back() ^= 1;
    Bytes infinity{0x00};
    // The server value is 0x04 || X || Y. Keeping the first 1 + (size-1)/2 bytes keeps 0x04 || X;
    // for P-256 that is 33 of 65 bytes. Setting the prefix to 0x02 then makes it the compressed
    // form, which must also be refused.
    Bytes compressed(server->serverValue.begin(),
                     server->serverValue.begin() + 1 + (server->serverValue.size() - 1) / 2);
    compressed[0] = 0x02;
    // Four bad points, each sent to a fresh client: off-curve, the single zero byte for infinity,
    // compressed, and empty. All must give the same error.
    for (const Bytes& bad : {offCurve, infinity, compressed, Bytes{}}) {
      auto [client, init] = start(name);
      auto reply = client->handleReply(testkex::replyMessage(kHostKey, bad, false, kSignature));
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), "ssh: ecdh key exchange: ecdh: invalid public point");
    }
  }
}

TEST(KexDh, RefusesServerValueOutOfRange) {
  Bytes p(crypto::dhPrime(crypto::DhGroup::Group14).begin(),
          crypto::dhPrime(crypto::DhGroup::Group14).end());
  // Changing only the last byte gives p-1 and p-2, since that byte of the prime is large enough
  // that nothing borrows.
  Bytes pMinus1 = p, pMinus2 = p;
  pMinus1.back() -= 1;
  pMinus2.back() -= 2;
  // Only f in [2, p-2] is accepted. Empty (zero), 1, p-1 and p are refused, and 257 bytes of 0x7f
  // is larger than the 256-byte prime.
  struct Case { Bytes f; bool ok; } cases[] = {
      {Bytes{}, false}, {Bytes{1}, false}, {Bytes{2}, true},
      {pMinus2, true},  {pMinus1, false},  {p, false},
      {Bytes(257, 0x7f), false},
  };
  for (const char* name : {"diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " f=" + hx(c.f));
      auto [client, init] = start(name);
      auto reply = client->handleReply(testkex::replyMessage(kHostKey, c.f, true, kSignature));
      if (c.ok) {
        EXPECT_TRUE(reply);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().text(), "ssh: dh key exchange: dh: public value out of range");
      }
    }
    // A negative f cannot even be read as a public value.
    auto [client, init] = start(name);
    // A hand-built reply of type 31 whose f field is the bytes 80 01. Read as an mpint, that has
    // its top bit set, so parsing fails with "malformed" before any range check.
    Bytes negative =
        ssh::Writer().byte(31).string(kHostKey).string(Bytes{0x80, 1}).string(kSignature).take();
    auto reply = client->handleReply(negative);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(), "ssh: malformed key exchange reply");
  }
}

TEST(KexMlkem768X25519, WireLayoutAndRefusals) {
  auto [probe, init] = start("mlkem768x25519-sha256");
  // byte 30, string C_INIT of ek (1184) || X25519 key (32)
  ssh::Reader r(init);
  // The init message is byte 30, then one string of 1216 bytes (1184 + 32), with nothing after it.
  EXPECT_EQ(r.byte(), 30);
  EXPECT_EQ(r.string().size(), 1216u);
  EXPECT_TRUE(r.done());

  auto server = testkex::serverRespond("mlkem768x25519-sha256", init, kHostKey, kSignature);
  ASSERT_TRUE(server);
  auto reply = probe->handleReply(server->reply);
  ASSERT_TRUE(reply);
  // K is a 32-byte string, even when its first byte has the top bit set or is zero.
  ASSERT_EQ(reply->sharedSecret.size(), 36u);
  EXPECT_EQ(hx(ByteView(reply->sharedSecret).first(4)), "00000020");

  const Bytes& good = server->serverValue;
  Bytes zeroShare = good;
  // The last 32 bytes of the server value are its X25519 key; zeroing them drives x25519 to a zero
  // secret.
  std::fill(zeroShare.end() - 32, zeroShare.end(), 0);
  // Dropping one byte, or keeping only 32 bytes, must both fail the size check before any
  // decryption.
  struct Case { Bytes value; std::string error; } cases[] = {
      {Bytes(good.begin(), good.end() - 1),
       "ssh: mlkem768x25519 key exchange: server's reply has the wrong size"},
      {Bytes(good.begin(), good.begin() + 32),
       "ssh: mlkem768x25519 key exchange: server's reply has the wrong size"},
      {zeroShare, "ssh: mlkem768x25519 key exchange: x25519: shared secret is zero"},
  };
  for (const auto& c : cases) {
    auto [client, freshInit] = start("mlkem768x25519-sha256");
    auto out = client->handleReply(testkex::replyMessage(kHostKey, c.value, false, kSignature));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.error);
  }
  // A tampered ciphertext is not an error (implicit rejection) but the secrets then differ.
  auto [client, freshInit] = start("mlkem768x25519-sha256");
  auto fresh = testkex::serverRespond("mlkem768x25519-sha256", freshInit, kHostKey, kSignature);
  ASSERT_TRUE(fresh);
  Bytes tampered = fresh->serverValue;
  // Flipping a ciphertext bit still lets decapsulation succeed, but it yields a different key, so
  // the reply is accepted while the client's secret no longer matches the server's.
  tampered[3] ^= 1;
  auto out = client->handleReply(testkex::replyMessage(kHostKey, tampered, false, kSignature));
  ASSERT_TRUE(out);
  EXPECT_NE(hx(out->sharedSecret), hx(fresh->sharedSecret));
}

// Each malformed payload goes to a fresh client, because a client handles only one reply. The
// payloads are: empty, a wrong message type in byte 0, cut short by one byte, only the first 10
// bytes, and one extra trailing byte.
TEST(KexReply, MalformedRepliesAreRefused) {
  for (const auto& alg : ssh::kexAlgorithms()) {
    SCOPED_TRACE(alg.name);
    auto [client, init] = start(alg.name);
    auto server = testkex::serverRespond(alg.name, init, kHostKey, kSignature);
    ASSERT_TRUE(server);
    const Bytes& good = server->reply;
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes wrongType = good;
    wrongType[0] = 20;
    struct Case { Bytes payload; std::string error; } cases[] = {
        {Bytes{}, "ssh: empty key exchange reply"},
        {wrongType, "ssh: unexpected message type 20 (expected key exchange reply)"},
        {Bytes(good.begin(), good.end() - 1), "ssh: malformed key exchange reply"},
        {Bytes(good.begin(), good.begin() + 10), "ssh: malformed key exchange reply"},
        {trailing, "ssh: malformed key exchange reply"},
    };
    for (const auto& c : cases) {
      auto [fresh, freshInit] = start(alg.name);
      auto reply = fresh->handleReply(c.payload);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), c.error);
    }
  }
}

TEST(KexReply, ReplyBeforeInitIsRefused) {
  for (const auto& alg : ssh::kexAlgorithms()) {
    // No initMessage call is made, so handleReply must refuse even a reply that is otherwise
    // well-formed.
    auto client = alg.make();
    auto reply = client->handleReply(
        testkex::replyMessage(kHostKey, Bytes(32, 9), false, kSignature));
    ASSERT_FALSE(reply) << alg.name;
    EXPECT_EQ(reply.error().text(), "ssh: key exchange reply before init") << alg.name;
  }
}
