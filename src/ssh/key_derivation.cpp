// Key derivation; see key_derivation.hpp. Digests of key material are moved into wiped
// buffers and the plain copies cleared.
#include "ssh/key_derivation.hpp"

namespace vx::ssh {

SecretBytes deriveKey(crypto::HashAlg hash, ByteView sharedSecret, ByteView exchangeHash,
                      char letter, ByteView sessionId, size_t length) {
  SecretBytes out;
  // The loop may overshoot length by up to one digest, and 64 bytes is the size of a SHA-512
  // digest.
  out.reserve(length + 64);
  while (out.size() < length) {
    crypto::Hash h(hash);
    h.update(sharedSecret).update(exchangeHash);
    // The first block hashes the letter and the session id. Each later block hashes instead
    // everything produced so far. With SHA-256 and length 64, K1 gives 32 bytes and HASH(K || H ||
    // K1) gives the next 32.
    if (out.empty()) {
      uint8_t x = static_cast<uint8_t>(letter);
      h.update(ByteView(&x, 1)).update(sessionId);
    } else {
      h.update(ByteView(out.data(), out.size()));
    }
    Bytes block = h.finish();
    out.insert(out.end(), block.begin(), block.end());
    secureWipe(block.data(), block.size());
  }
  // Truncates the output to exactly length bytes, so length 16 with SHA-256 keeps 16 of 32. When
  // length is 0 the loop never runs and the result is empty.
  SecretBytes result(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
  return result;
}

DirectionKeys deriveDirectionKeys(crypto::HashAlg hash, ByteView sharedSecret,
                                  ByteView exchangeHash, ByteView sessionId, bool clientToServer,
                                  const CipherAlgorithm& cipher, const MacAlgorithm* mac) {
  char iv = clientToServer ? 'A' : 'B';
  char key = clientToServer ? 'C' : 'D';
  char macKey = clientToServer ? 'E' : 'F';
  DirectionKeys k;
  k.iv = deriveKey(hash, sharedSecret, exchangeHash, iv, sessionId, cipher.ivSize);
  k.key = deriveKey(hash, sharedSecret, exchangeHash, key, sessionId, cipher.keySize);
  // With no MAC (AEAD ciphers), macKey is left default-constructed.
  if (mac) k.macKey = deriveKey(hash, sharedSecret, exchangeHash, macKey, sessionId, mac->keySize);
  return k;
}

}  // namespace vx::ssh
