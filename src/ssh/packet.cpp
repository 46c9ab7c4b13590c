// Packet framing and protection; see packet.hpp. Every incoming length is checked against
// the limit and the cipher's alignment before more than its first block is read, and the MAC
// or tag is checked before the padding is looked at (except in the plain-MAC mode, where the
// length must be decrypted first by construction). Packets are decrypted where they lie in
// the source's buffer: no copy per packet.
#include "ssh/packet.hpp"

#include <array>

#include "crypto/cipher.hpp"
#include "crypto/random.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

constexpr size_t kMinPadding = 4;

void storeLength(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t loadLength(const uint8_t* p) { return Reader(ByteView(p, 4)).uint32(); }

// Random padding drawn from a pool refilled in batches: the strong generator is too costly
// to call once per packet.
class PaddingSource {
 public:
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (pos_ == pool_.size()) {
        crypto::randomBytes(pool_.data(), pool_.size());
        pos_ = 0;
      }
      out[i] = pool_[pos_++];
    }
  }

 private:
  std::array<uint8_t, 1024> pool_{};
  size_t pos_ = pool_.size();
};

// What every packet form shares: framing with padding, and the checks of an incoming length
// and padding.
class FramedCipher : public PacketCipher {
 protected:
  // lengthAligned: the length field counts toward the alignment (the forms where it is
  // encrypted along with the rest).
  FramedCipher(size_t blockSize, bool lengthAligned)
      : blockSize_(blockSize), lengthAligned_(lengthAligned) {}

  // Appends length, padding length, payload (head, then body) and padding to out; returns
  // where the packet starts and its packet_length.
  std::pair<size_t, uint32_t> frame(ByteView head, ByteView body, Bytes& out) {
    size_t payloadSize = head.size() + body.size();
    size_t counted = (lengthAligned_ ? 5 : 1) + payloadSize;
    size_t pad = blockSize_ - counted % blockSize_;
    if (pad < kMinPadding) pad += blockSize_;
    uint32_t packetLength = static_cast<uint32_t>(1 + payloadSize + pad);
    size_t start = out.size();
    // Appended piece by piece: the payload is copied once, with no zero-filling beforehand
    // (out keeps its capacity from batch to batch, and grows geometrically when it must).
    uint8_t lengths[5];
    storeLength(lengths, packetLength);
    lengths[4] = static_cast<uint8_t>(pad);
    out.insert(out.end(), lengths, lengths + 5);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    out.resize(start + 4 + packetLength);
    padding_.fill(out.data() + start + 5 + payloadSize, pad);
    return {start, packetLength};
  }

  Result<void> checkLength(uint32_t packetLength) const {
    if (packetLength > kMaxPacketLength)
      return fail(format("ssh: packet too large (%u bytes)", packetLength));
    size_t counted = packetLength + (lengthAligned_ ? 4 : 0);
    if (packetLength < 1 + kMinPadding + 1 || counted % blockSize_ != 0)
      return fail(format("ssh: invalid packet length %u", packetLength));
    return {};
  }

  // body: padding length byte, payload, padding.
  static Result<ByteView> payloadOf(ByteView body) {
    size_t pad = body[0];
    if (pad < kMinPadding || pad + 2 > body.size())
      return fail(format("ssh: invalid padding length %u", static_cast<unsigned>(pad)));
    return body.subspan(1, body.size() - 1 - pad);
  }

  size_t blockSize_;
  bool lengthAligned_;
  PaddingSource padding_;
};

class PlainCipher final : public FramedCipher {
 public:
  PlainCipher() : FramedCipher(8, true) {}

  void seal(ByteView head, ByteView body, uint32_t, Bytes& out) override {
    frame(head, body, out);
  }

  Result<ByteView> open(ByteSource& src, uint32_t) override {
    VX_TRY(uint8_t* head, src.peek(4));
    uint32_t len = loadLength(head);
    VX_TRY_VOID(checkLength(len));
    VX_TRY(uint8_t* p, src.peek(4 + len));
    src.consume(4 + len);
    return payloadOf(ByteView(p + 4, len));
  }
};

Error macError() { return Error("ssh: MAC failure"); }

class CtrHmacCipher final : public FramedCipher {
 public:
  CtrHmacCipher(crypto::AesCtr ctr, crypto::HmacContext mac, size_t tagSize, bool etm)
      : FramedCipher(16, !etm), ctr_(std::move(ctr)), mac_(std::move(mac)), tagSize_(tagSize),
        etm_(etm) {}

  void seal(ByteView head, ByteView body, uint32_t seq, Bytes& out) override {
    auto [start, len] = frame(head, body, out);
    uint8_t* p = out.data() + start;
    uint8_t tag[64];
    if (etm_) {
      ctr_.apply(p + 4, len);
      computeMac(seq, ByteView(p, 4 + len), tag);
    } else {
      computeMac(seq, ByteView(p, 4 + len), tag);
      ctr_.apply(p, 4 + len);
    }
    out.insert(out.end(), tag, tag + tagSize_);
  }

  Result<ByteView> open(ByteSource& src, uint32_t seq) override {
    // Encrypt-then-MAC sends the length in the clear; otherwise the first cipher block
    // holds it.
    size_t headSize = etm_ ? 4 : blockSize_;
    VX_TRY(uint8_t* head, src.peek(headSize));
    if (!etm_) ctr_.apply(head, headSize);  // stays decrypted in the source
    uint32_t len = loadLength(head);
    VX_TRY_VOID(checkLength(len));
    size_t total = 4 + len;
    VX_TRY(uint8_t* p, src.peek(total + tagSize_));
    src.consume(total + tagSize_);
    uint8_t tag[64];
    if (etm_) {
      computeMac(seq, ByteView(p, total), tag);
      if (!crypto::equalConstantTime(ByteView(tag, tagSize_), ByteView(p + total, tagSize_)))
        return fail(macError());
      ctr_.apply(p + 4, len);
    } else {
      ctr_.apply(p + headSize, total - headSize);
      computeMac(seq, ByteView(p, total), tag);
      if (!crypto::equalConstantTime(ByteView(tag, tagSize_), ByteView(p + total, tagSize_)))
        return fail(macError());
    }
    return payloadOf(ByteView(p + 4, len));
  }

 private:
  void computeMac(uint32_t seq, ByteView packet, uint8_t* out) {
    uint8_t s[4];
    storeLength(s, seq);
    mac_.update(ByteView(s, 4)).update(packet);
    mac_.finish(out);
  }

  crypto::AesCtr ctr_;
  crypto::HmacContext mac_;
  size_t tagSize_;
  bool etm_;
};

// AES-GCM as OpenSSH uses it: the length is additional data, the nonce is a 4-byte fixed
// part and a 64-bit invocation counter that grows by one per packet.
class GcmCipher final : public FramedCipher {
 public:
  GcmCipher(crypto::AesGcm gcm, ByteView iv) : FramedCipher(16, false), gcm_(std::move(gcm)) {
    std::copy(iv.begin(), iv.end(), nonce_.begin());
  }

  void seal(ByteView head, ByteView body, uint32_t, Bytes& out) override {
    auto [start, len] = frame(head, body, out);
    uint8_t* p = out.data() + start;
    uint8_t tag[crypto::AesGcm::kTagSize];
    gcm_.seal(nonce_, ByteView(p, 4), p + 4, len, tag);
    advance();
    out.insert(out.end(), tag, tag + sizeof tag);
  }

  Result<ByteView> open(ByteSource& src, uint32_t) override {
    VX_TRY(uint8_t* head, src.peek(4));
    uint32_t len = loadLength(head);
    VX_TRY_VOID(checkLength(len));
    VX_TRY(uint8_t* p, src.peek(4 + len + crypto::AesGcm::kTagSize));
    src.consume(4 + len + crypto::AesGcm::kTagSize);
    bool ok = gcm_.open(nonce_, ByteView(p, 4), p + 4, len, p + 4 + len);
    advance();
    if (!ok) return fail(macError());
    return payloadOf(ByteView(p + 4, len));
  }

 private:
  void advance() {
    for (size_t i = nonce_.size(); i-- > 4;)
      if (++nonce_[i] != 0) break;
  }

  crypto::AesGcm gcm_;
  std::array<uint8_t, crypto::AesGcm::kNonceSize> nonce_{};
};

// chacha20-poly1305@openssh.com: one ChaCha20 instance encrypts the length, another the
// body; both use the sequence number as nonce. The body key's first keystream block gives
// the Poly1305 key, and the body starts at block one. The tag covers the encrypted length
// and body.
class ChaChaPolyCipher final : public FramedCipher {
 public:
  ChaChaPolyCipher(crypto::ChaCha20 body, crypto::ChaCha20 length)
      : FramedCipher(8, false), body_(std::move(body)), length_(std::move(length)) {}

  void seal(ByteView head, ByteView body, uint32_t seq, Bytes& out) override {
    auto [start, len] = frame(head, body, out);
    uint8_t* p = out.data() + start;
    length_.setNonce(seq);
    length_.apply(p, 4);
    PolyKey polyKey;
    startBody(seq, polyKey);
    body_.apply(p + 4, len);
    uint8_t tag[crypto::Poly1305::kTagSize];
    poly_.tag(ByteView(polyKey.block, 32), ByteView(p, 4 + len), tag);
    out.insert(out.end(), tag, tag + sizeof tag);
  }

  Result<ByteView> open(ByteSource& src, uint32_t seq) override {
    VX_TRY(uint8_t* head, src.peek(4));
    // The tag covers the encrypted length: it is decrypted in a copy.
    uint8_t plainHead[4] = {head[0], head[1], head[2], head[3]};
    length_.setNonce(seq);
    length_.apply(plainHead, 4);
    uint32_t len = loadLength(plainHead);
    VX_TRY_VOID(checkLength(len));
    VX_TRY(uint8_t* p, src.peek(4 + len + crypto::Poly1305::kTagSize));
    src.consume(4 + len + crypto::Poly1305::kTagSize);
    PolyKey polyKey;
    startBody(seq, polyKey);
    uint8_t tag[crypto::Poly1305::kTagSize];
    poly_.tag(ByteView(polyKey.block, 32), ByteView(p, 4 + len), tag);
    if (!crypto::equalConstantTime(ByteView(tag, sizeof tag), ByteView(p + 4 + len, sizeof tag)))
      return fail(macError());
    body_.apply(p + 4, len);
    return payloadOf(ByteView(p + 4, len));
  }

 private:
  // One packet's keystream block zero, on the stack (no allocation per packet), wiped after.
  struct PolyKey {
    uint8_t block[64] = {};
    ~PolyKey() { secureWipe(block, sizeof block); }
  };

  // Rewinds the body cipher to this packet and takes keystream block zero as the Poly1305 key.
  void startBody(uint32_t seq, PolyKey& key) {
    body_.setNonce(seq);
    body_.apply(key.block, sizeof key.block);
  }

  crypto::ChaCha20 body_;
  crypto::ChaCha20 length_;
  crypto::Poly1305 poly_;
};

}  // namespace

Result<uint8_t*> ByteSource::peek(size_t n) {
  if (consumed_) {
    held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  size_t have = held_.size();
  if (have < n) {
    held_.resize(n);
    if (auto r = readFull(held_.data() + have, n - have); !r) {
      held_.resize(have);
      return fail(std::move(r).error());
    }
  }
  return held_.data();
}

void ByteSource::consume(size_t n) { consumed_ += n; }

PacketCipherPtr makePlainPacketCipher() { return std::make_unique<PlainCipher>(); }

Result<PacketCipherPtr> makePacketCipher(const CipherAlgorithm& cipher, const MacAlgorithm* mac,
                                         const DirectionKeys& keys) {
  if (keys.key.size() < cipher.keySize || keys.iv.size() < cipher.ivSize)
    return fail("ssh: short key material for " + std::string(cipher.name));
  ByteView key(keys.key.data(), cipher.keySize);
  ByteView iv(keys.iv.data(), cipher.ivSize);
  switch (cipher.kind) {
    case CipherKind::AesCtr: {
      if (!mac) return fail("ssh: no MAC for " + std::string(cipher.name));
      if (keys.macKey.size() < mac->keySize) return fail("ssh: short MAC key material");
      VX_TRY(auto ctr, crypto::AesCtr::make(key, iv));
      VX_TRY(auto hmac,
             crypto::HmacContext::make(mac->hash, ByteView(keys.macKey.data(), mac->keySize)));
      return std::make_unique<CtrHmacCipher>(std::move(ctr), std::move(hmac), mac->tagSize,
                                             mac->encryptThenMac);
    }
    case CipherKind::AesGcm: {
      VX_TRY(auto gcm, crypto::AesGcm::make(key));
      return std::make_unique<GcmCipher>(std::move(gcm), iv);
    }
    case CipherKind::ChaCha20Poly1305: {
      VX_TRY(auto body, crypto::ChaCha20::make(key.subspan(0, 32)));
      VX_TRY(auto length, crypto::ChaCha20::make(key.subspan(32, 32)));
      return std::make_unique<ChaChaPolyCipher>(std::move(body), std::move(length));
    }
  }
  return fail("ssh: unsupported cipher " + std::string(cipher.name));
}

}  // namespace vx::ssh
