// Packet framing: every cipher and MAC pairing round-trips, and damaged packets are refused
// before anything large is read.
#include <gtest/gtest.h>

#include "ssh/algorithms.hpp"
#include "ssh/packet.hpp"
#include "ssh/wire.hpp"
#include "crypto/random.hpp"

namespace vx::ssh {
namespace {

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes data) : data_(std::move(data)) {}
  Result<void> readFull(uint8_t* out, size_t n) override {
    if (data_.size() - pos_ < n) return fail(eofError());
    std::copy(data_.begin() + pos_, data_.begin() + pos_ + n, out);
    pos_ += n;
    return {};
  }
  size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

DirectionKeys randomKeys() {
  DirectionKeys k;
  k.iv = crypto::randomSecret(16);
  k.key = crypto::randomSecret(64);
  k.macKey = crypto::randomSecret(64);
  return k;
}

struct Pairing {
  const CipherAlgorithm* cipher;
  const MacAlgorithm* mac;
  std::string label() const {
    return std::string(cipher->name) + (mac ? " + " + std::string(mac->name) : "");
  }
};

std::vector<Pairing> allPairings() {
  std::vector<Pairing> out;
  for (const auto& c : cipherAlgorithms()) {
    if (c.aead()) {
      out.push_back({&c, nullptr});
      continue;
    }
    for (const auto& m : macAlgorithms()) out.push_back({&c, &m});
  }
  return out;
}

std::pair<PacketCipherPtr, PacketCipherPtr> makePair(const Pairing& p) {
  DirectionKeys keys = randomKeys();
  auto sealer = makePacketCipher(*p.cipher, p.mac, keys);
  auto opener = makePacketCipher(*p.cipher, p.mac, keys);
  EXPECT_TRUE(sealer && opener);
  return {std::move(*sealer), std::move(*opener)};
}

TEST(PacketTest, EveryPairingRoundTripsAcrossSequenceNumbers) {
  const std::vector<size_t> sizes = {1, 2, 15, 16, 17, 100, 1000, 32768 + 9, 200000};
  for (const Pairing& p : allPairings()) {
    SCOPED_TRACE(p.label());
    auto [sealer, opener] = makePair(p);
    Bytes wire;
    std::vector<Bytes> payloads;
    uint32_t seq = 0xfffffffdu;  // crosses the 32-bit wrap
    for (size_t n : sizes) {
      payloads.push_back(crypto::randomBytes(n));
      sealer->seal(payloads.back(), seq++, wire);
    }
    MemorySource src(wire);
    seq = 0xfffffffdu;
    for (const Bytes& want : payloads) {
      auto got = opener->open(src, seq++);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(Bytes(got->begin(), got->end()), want);
    }
    EXPECT_EQ(src.consumed(), wire.size());
  }
}

TEST(PacketTest, PaddingAlignsToTheBlockSizeWithAtLeastFourBytes) {
  for (const Pairing& p : allPairings()) {
    SCOPED_TRACE(p.label());
    auto [sealer, opener] = makePair(p);
    size_t tag = p.mac ? p.mac->tagSize : 16;
    bool lengthCounted = p.mac && !p.mac->encryptThenMac;
    for (size_t n = 1; n < 40; ++n) {
      Bytes wire;
      sealer->seal(Bytes(n, 0x41), 7, wire);
      size_t packetLength = wire.size() - 4 - tag;
      size_t counted = packetLength + (lengthCounted ? 4 : 0);
      EXPECT_EQ(counted % p.cipher->blockSize, 0u) << n;
      EXPECT_GE(packetLength - 1 - n, 4u) << n;
    }
  }
}

TEST(PacketTest, AnyAlteredByteOrWrongSequenceNumberFailsTheCheck) {
  for (const Pairing& p : allPairings()) {
    SCOPED_TRACE(p.label());
    Bytes payload = crypto::randomBytes(50);
    // Flip a byte in the length, the body and the tag; then a correct packet under the
    // wrong sequence number.
    auto [sealer, unused] = makePair(p);
    (void)unused;
    Bytes wire;
    sealer->seal(payload, 5, wire);
    for (size_t at : {size_t(20), wire.size() - 1, size_t(0)}) {
      auto [s2, o2] = makePair(p);
      Bytes w;
      s2->seal(payload, 5, w);
      w[at] ^= 0x01;
      MemorySource src(w);
      auto got = o2->open(src, 5);
      ASSERT_FALSE(got) << at;
      // Flipping the length may make it fail its own check instead of the MAC.
      if (at != 0) {
        EXPECT_EQ(got.error().text(), "ssh: MAC failure");
      } else {
        EXPECT_TRUE(got.error().text().starts_with("ssh: ")) << got.error().text();
      }
    }
    // Packets opened out of order (a replay, or a dropped packet) fail too.
    auto [s3, o3] = makePair(p);
    Bytes first, second;
    s3->seal(payload, 5, first);
    s3->seal(payload, 6, second);
    MemorySource src(second);
    auto got = o3->open(src, 5);
    ASSERT_FALSE(got);
  }
}

// A plain packet with the given length field and body.
Bytes plainPacket(uint32_t length, Bytes body) {
  Writer w;
  w.uint32(length).raw(body);
  return w.take();
}

TEST(PacketTest, BadLengthsAndPaddingAreRefused) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* error;
  };
  Bytes good(12, 0);
  good[0] = 4;  // padding length 4, payload of 7 bytes
  Bytes shortPad = good;
  shortPad[0] = 3;
  Bytes padEatsPayload = good;
  padEatsPayload[0] = 11;
  std::vector<Case> cases = {
      // Only the length arrives: the refusal must come before waiting for a huge body.
      {"huge", plainPacket(0x7fffffff, {}), "ssh: packet too large (2147483647 bytes)"},
      {"just over the limit", plainPacket(kMaxPacketLength + 4, {}),
       "ssh: packet too large (262148 bytes)"},
      {"unaligned", plainPacket(13, {}), "ssh: invalid packet length 13"},
      {"zero", plainPacket(0, {}), "ssh: invalid packet length 0"},
      {"padding below four", plainPacket(12, shortPad), "ssh: invalid padding length 3"},
      {"padding leaves no payload", plainPacket(12, padEatsPayload),
       "ssh: invalid padding length 11"},
      {"truncated body", plainPacket(12, Bytes(5, 4)), "EOF"},
  };
  for (auto& c : cases) {
    auto opener = makePlainPacketCipher();
    MemorySource src(c.wire);
    auto got = opener->open(src, 0);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  auto opener = makePlainPacketCipher();
  MemorySource src(plainPacket(12, good));
  auto got = opener->open(src, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 7u);
}

TEST(PacketTest, EncryptedLengthBeyondTheLimitIsRefusedBeforeTheBody) {
  // Encrypt-then-MAC and AEAD forms send the length readable (or decryptable) on its own:
  // a sealed packet whose body exceeds the limit is refused after its first four bytes.
  for (const Pairing& p : allPairings()) {
    SCOPED_TRACE(p.label());
    auto [sealer, opener] = makePair(p);
    Bytes wire;
    sealer->seal(Bytes(kMaxPacketLength + 100, 1), 1, wire);
    wire.resize(16);  // the rest never arrives
    MemorySource src(wire);
    auto got = opener->open(src, 1);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("ssh: packet too large")) << got.error().text();
  }
}

}  // namespace
}  // namespace vx::ssh
