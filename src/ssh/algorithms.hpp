// The client's algorithm tables: packet ciphers, MACs, host key algorithms and compression,
// each in order of preference, and the key exchange offer built from them. Adding an
// algorithm is adding a row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.hpp"

namespace vx::ssh {

enum class CipherKind { AesCtr, AesGcm, ChaCha20Poly1305 };

struct CipherAlgorithm {
  std::string_view name;
  CipherKind kind;
  size_t keySize;    // bytes of key material taken from the key derivation
  size_t ivSize;     // bytes of IV material taken from the key derivation
  size_t blockSize;  // padding alignment
  // AEAD ciphers authenticate the packet themselves; no MAC is negotiated for them.
  bool aead() const { return kind != CipherKind::AesCtr; }
};

struct MacAlgorithm {
  std::string_view name;
  crypto::HashAlg hash;
  size_t keySize;
  size_t tagSize;
  bool encryptThenMac;
};

const std::vector<CipherAlgorithm>& cipherAlgorithms();
const std::vector<MacAlgorithm>& macAlgorithms();
const CipherAlgorithm* findCipher(std::string_view name);
const MacAlgorithm* findMac(std::string_view name);

// Server host key algorithms in the order we offer them.
const std::vector<std::string>& hostKeyAlgorithms();

// Markers in the key exchange list of the first exchange only: extension negotiation and the
// strict key exchange. They name no method and are never chosen.
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

// The key exchange names we offer; the first exchange adds the two markers.
std::vector<std::string> kexOffer(bool firstExchange);
std::vector<std::string> cipherOffer();
std::vector<std::string> macOffer();
std::vector<std::string> compressionOffer();

}  // namespace vx::ssh
