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

// Where incoming packets come from: fills exactly n bytes or fails ("EOF" at the end).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<void> readFull(uint8_t* out, size_t n) = 0;
};

// Key material for one direction, from the key derivation.
struct DirectionKeys {
  SecretBytes iv, key, macKey;
};

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Appends the wire form of one packet carrying payload to out.
  virtual void seal(ByteView payload, uint32_t seq, Bytes& out) = 0;
  // Reads one packet and returns its payload; the view lasts until the next call.
  virtual Result<ByteView> open(ByteSource& src, uint32_t seq) = 0;
};
using PacketCipherPtr = std::unique_ptr<PacketCipher>;

// The state before the first NEWKEYS: no encryption, no MAC.
PacketCipherPtr makePlainPacketCipher();
// mac is null for AEAD ciphers.
Result<PacketCipherPtr> makePacketCipher(const CipherAlgorithm& cipher, const MacAlgorithm* mac,
                                         const DirectionKeys& keys);

}  // namespace vx::ssh
