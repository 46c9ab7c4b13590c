// What the key exchange methods share: the message numbers of the single round trip, the
// reading of the server's reply (host key, the server's value, signature), and the
// factories that the method table lists.
#pragma once

#include <memory>

#include "ssh/kex.hpp"

namespace vx::ssh {

// Every method here is one round trip on these numbers (KEXDH_INIT/REPLY, KEX_ECDH_INIT/REPLY
// and KEX_HYBRID_INIT/REPLY share them).
inline constexpr uint8_t kMsgKexInitValue = 30;
inline constexpr uint8_t kMsgKexReplyValue = 31;

// How the server's ephemeral value travels: a string (ECDH points, X25519 keys, the hybrid
// reply) or an mpint (finite-field Diffie-Hellman's f, which must not be negative).
enum class ValueEncoding { String, Mpint };

struct ServerReply {
  ByteView hostKey;    // K_S
  ByteView value;      // Q_S, f (magnitude, leading zeros stripped) or S_REPLY
  ByteView signature;
};

// Reads message 31: string K_S, the value, string signature, nothing after.
// The views point into payload.
Result<ServerReply> parseServerReply(ByteView payload, ValueEncoding encoding);

// Message 30 carrying the client's value.
Bytes clientInitMessage(ByteView value, ValueEncoding encoding);

std::unique_ptr<KexMethod> makeCurve25519Kex();
std::unique_ptr<KexMethod> makeEcdhP256Kex();
std::unique_ptr<KexMethod> makeEcdhP384Kex();
std::unique_ptr<KexMethod> makeEcdhP521Kex();
std::unique_ptr<KexMethod> makeDhGroup14Kex();
std::unique_ptr<KexMethod> makeMlkem768X25519Kex();

}  // namespace vx::ssh
