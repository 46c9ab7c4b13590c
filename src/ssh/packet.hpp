// The binary packet protocol (RFC 4253 section 6) for one direction: padding, encryption,
// MAC (plain or encrypt-then-MAC) or AEAD tag, all keyed by the sequence number the caller
// keeps. Incoming packets are checked (length bounds and alignment, padding, MAC or tag)
// before anything large is allocated, and rejected with a clear error.
#pragma once

#include <cstdint>
#include <memory>

#include "ssh/algorithms.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

// The largest packet_length we accept (the length field itself not counted).
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Where incoming packets come from. readFull fills exactly n bytes or fails ("EOF" at the
// end). Packets are opened in place: peek(n) makes the next n bytes readable and writable in
// one piece (a longer peek keeps what a shorter one showed, changes included); consume(n)
// marks them done, and they stay valid until the next peek or readFull. The default keeps
// them in a buffer of its own; a source with a buffer of its own lends that one out instead.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<void> readFull(uint8_t* out, size_t n) = 0;
  virtual Result<uint8_t*> peek(size_t n);
  virtual void consume(size_t n);

 private:
  Bytes held_;       // bytes read for peek; the first consumed_ of them are done with
  size_t consumed_ = 0;
};

// Key material for one direction, from the key derivation.
struct DirectionKeys {
  SecretBytes iv, key, macKey;
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Appends the wire form of one packet to out. Its payload is head followed by body, so a
  // large body (channel data) goes into the packet without first being copied into a payload.
  virtual void seal(ByteView head, ByteView body, uint32_t seq, Bytes& out) = 0;
  void seal(ByteView payload, uint32_t seq, Bytes& out) { seal(payload, {}, seq, out); }
  // Reads one packet, in place in the source's buffer, and returns its payload; the view
  // lasts until the source is read again.
  virtual Result<ByteView> open(ByteSource& src, uint32_t seq) = 0;
};
using PacketCipherPtr = std::unique_ptr<PacketCipher>;

// The state before the first NEWKEYS: no encryption, no MAC.
PacketCipherPtr makePlainPacketCipher();
// mac is null for AEAD ciphers.
Result<PacketCipherPtr> makePacketCipher(const CipherAlgorithm& cipher, const MacAlgorithm* mac,
                                         const DirectionKeys& keys);

}  // namespace vx::ssh
