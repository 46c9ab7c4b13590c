// bcrypt_pbkdf over our Blowfish core. Every intermediate value derives from the password, so
// all of them (hashes, Blowfish states, output blocks) are wiped before returning.
//
// The output blocks are independent chains of `rounds` bcrypt hashes each; they are computed
// two at a time in lockstep (see blowfishExpand0StatePair), which roughly halves the cost of
// the usual 48-byte derivation without any thread.
#include "crypto/bcrypt_pbkdf.hpp"

#include <cstring>

#include "crypto/blowfish.hpp"
#include "crypto/hash.hpp"

namespace vx::crypto {

namespace {

constexpr size_t kHashSize = 32;  // output of one bcrypt hash
constexpr size_t kMaxSalt = 1 << 20;
constexpr size_t kMaxKeyLen = 1024;
constexpr char kCiphertext[] = "OxychromaticBlowfishSwatDynamite";

// The working set of one output block.
struct Lane {
  BlowfishState state;
  uint8_t sha2salt[64];
  uint8_t hashOut[kHashSize];
  uint8_t blockOut[kHashSize];
};

// Secret scratch space for one derivation, wiped on the way out.
struct Scratch {
  uint8_t sha2pass[64];
  Lane lanes[2];
  ~Scratch() { secureWipe(this, sizeof *this); }
};

void sha512Into(ByteView data, uint8_t out[64]) {
  Bytes d = sha512(data);
  std::memcpy(out, d.data(), 64);
  secureWipe(d.data(), d.size());
}

// The last step of a bcrypt hash: the fixed 32-byte text encrypted 64 times under the
// finished schedule; its words come out little-endian.
void encryptMagic(Lane& lane) {
  uint32_t cdata[8];
  for (int i = 0; i < 8; ++i) {
    const auto* c = reinterpret_cast<const uint8_t*>(kCiphertext) + 4 * i;
    cdata[i] = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
  }
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 8; j += 2) blowfishEncipher(lane.state, cdata[j], cdata[j + 1]);
  for (int i = 0; i < 8; ++i) {
    lane.hashOut[4 * i + 0] = uint8_t(cdata[i]);
    lane.hashOut[4 * i + 1] = uint8_t(cdata[i] >> 8);
    lane.hashOut[4 * i + 2] = uint8_t(cdata[i] >> 16);
    lane.hashOut[4 * i + 3] = uint8_t(cdata[i] >> 24);
  }
  secureWipe(cdata, sizeof cdata);
}

// One bcrypt hash per lane (one or two lanes): bcrypt's salted schedule keyed by SHA-512 of
// the password and of the lane's salt, 64 double re-keyings, then the magic text.
void bcryptHash(const uint8_t sha2pass[64], Lane* lanes, int count) {
  ByteView pass(sha2pass, 64);
  for (int l = 0; l < count; ++l) {
    blowfishInit(lanes[l].state);
    blowfishExpandState(lanes[l].state, ByteView(lanes[l].sha2salt, 64), pass);
  }
  if (count == 2) {
    ByteView saltA(lanes[0].sha2salt, 64), saltB(lanes[1].sha2salt, 64);
    for (int i = 0; i < 64; ++i) {
      blowfishExpand0StatePair(lanes[0].state, saltA, lanes[1].state, saltB);
      blowfishExpand0StatePair(lanes[0].state, pass, lanes[1].state, pass);
    }
  } else {
    ByteView salt(lanes[0].sha2salt, 64);
    for (int i = 0; i < 64; ++i) {
      blowfishExpand0State(lanes[0].state, salt);
      blowfishExpand0State(lanes[0].state, pass);
    }
  }
  for (int l = 0; l < count; ++l) encryptMagic(lanes[l]);
}

}  // namespace

Result<SecretBytes> bcryptPbkdf(ByteView password, ByteView salt, uint32_t rounds,
                                size_t keyLen) {
  if (rounds < 1) return fail("bcrypt_pbkdf: number of rounds is too small");
  if (password.empty()) return fail("bcrypt_pbkdf: empty password");
  if (salt.empty() || salt.size() > kMaxSalt) return fail("bcrypt_pbkdf: bad salt length");
  if (keyLen > kMaxKeyLen) return fail("bcrypt_pbkdf: keyLen is too large");

  SecretBytes key(keyLen);
  if (keyLen == 0) return key;
  // Byte i of output block b (counted from 1) goes to key[i * blocks + b - 1], so every block
  // contributes to the whole key rather than to one slice of it.
  const size_t blocks = (keyLen + kHashSize - 1) / kHashSize;

  Scratch sc;
  sha512Into(password, sc.sha2pass);
  SecretBytes countSalt(salt.begin(), salt.end());
  countSalt.resize(salt.size() + 4);
  for (size_t first = 1; first <= blocks; first += 2) {
    const int count = first + 1 <= blocks ? 2 : 1;
    for (int l = 0; l < count; ++l) {
      uint32_t block = uint32_t(first + l);
      countSalt[salt.size() + 0] = uint8_t(block >> 24);
      countSalt[salt.size() + 1] = uint8_t(block >> 16);
      countSalt[salt.size() + 2] = uint8_t(block >> 8);
      countSalt[salt.size() + 3] = uint8_t(block);
      sha512Into(countSalt, sc.lanes[l].sha2salt);
    }
    bcryptHash(sc.sha2pass, sc.lanes, count);
    for (int l = 0; l < count; ++l)
      std::memcpy(sc.lanes[l].blockOut, sc.lanes[l].hashOut, kHashSize);
    for (uint32_t r = 1; r < rounds; ++r) {
      for (int l = 0; l < count; ++l)
        sha512Into(ByteView(sc.lanes[l].hashOut, kHashSize), sc.lanes[l].sha2salt);
      bcryptHash(sc.sha2pass, sc.lanes, count);
      for (int l = 0; l < count; ++l)
        for (size_t i = 0; i < kHashSize; ++i) sc.lanes[l].blockOut[i] ^= sc.lanes[l].hashOut[i];
    }
    for (int l = 0; l < count; ++l) {
      size_t block = first + l;
      for (size_t i = 0; i < kHashSize; ++i) {
        size_t dest = i * blocks + (block - 1);
        if (dest >= keyLen) break;
        key[dest] = sc.lanes[l].blockOut[i];
      }
    }
  }
  return key;
}

}  // namespace vx::crypto
