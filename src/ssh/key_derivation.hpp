// Key derivation after a key exchange (RFC 4253 section 7.2): IVs, cipher keys and MAC keys
// for both directions from the shared secret K, the exchange hash H and the session id.
#pragma once

#include "crypto/hash.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/packet.hpp"
#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...) to length bytes.
// K is given wire-encoded, as it entered the exchange hash.
SecretBytes deriveKey(crypto::HashAlg hash, ByteView sharedSecret, ByteView exchangeHash,
                      char letter, ByteView sessionId, size_t length);

// The material one direction needs: client to server uses the letters A, C, E; server to
// client B, D, F. mac is null for AEAD ciphers.
DirectionKeys deriveDirectionKeys(crypto::HashAlg hash, ByteView sharedSecret,
                                  ByteView exchangeHash, ByteView sessionId, bool clientToServer,
                                  const CipherAlgorithm& cipher, const MacAlgorithm* mac);

}  // namespace vx::ssh
