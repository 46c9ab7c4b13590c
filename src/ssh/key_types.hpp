// The plain public key formats as classes (RSA, DSA, ECDSA, Ed25519 and the two security-key
// formats), their field readers with the parse reasons, and the name tables shared by key
// parsing, certificates and signers. Internal to the key code.
#pragma once

#include <string>
#include <string_view>

#include "crypto/ecc.hpp"
#include "ssh/public_key.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh::keys {

inline constexpr std::string_view kRsa = "ssh-rsa";
inline constexpr std::string_view kDss = "ssh-dss";
inline constexpr std::string_view kEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kEcdsaP384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kEcdsaP521 = "ecdsa-sha2-nistp521";
inline constexpr std::string_view kEd25519 = "ssh-ed25519";
inline constexpr std::string_view kSkEcdsa = "sk-ecdsa-sha2-nistp256@openssh.com";
inline constexpr std::string_view kSkEd25519 = "sk-ssh-ed25519@openssh.com";
inline constexpr std::string_view kRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kRsaSha512 = "rsa-sha2-512";

bool isPlainFormat(std::string_view format);
// The plain format a certificate format certifies ("" when format is no certificate format),
// and the reverse.
std::string_view certifiedFormat(std::string_view certFormat);
std::string_view certificateFormat(std::string_view plainFormat);

// Curve identifiers ("nistp256"...) and the matching key format names.
bool curveFromName(std::string_view name, crypto::NistCurve& curve);
std::string_view curveName(crypto::NistCurve curve);
std::string_view ecdsaFormat(crypto::NistCurve curve);

// Reads and checks the fields of a plain key format that follow its name; the reader is left
// after them (a certificate continues there).
Result<PublicKeyPtr> readKeyFields(std::string_view format, Reader& r);
// The key's wire form without the leading format name.
Bytes keyFields(const PublicKey& key);

// Reads a certificate's fields after its format name.
Result<PublicKeyPtr> readCertificate(std::string_view format, Reader& r);

// Keys built from known-good parts (signers).
PublicKeyPtr makeRsaKey(ByteView e, ByteView n);
PublicKeyPtr makeDsaKey(ByteView p, ByteView q, ByteView g, ByteView y);
PublicKeyPtr makeEcdsaKey(crypto::NistCurve curve, ByteView point);
PublicKeyPtr makeEd25519Key(ByteView key);

// Common failure texts.
Error shortRead();
Error signatureDidNotVerify();

}  // namespace vx::ssh::keys
