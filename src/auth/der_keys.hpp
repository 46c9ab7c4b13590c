// The DER private key structures of PEM key files: PKCS#1 RSAPrivateKey (RFC 8017), PKCS#8
// PrivateKeyInfo (RFC 5208, with RSA, EC on a named curve, Ed25519 and X25519 as in RFC 8410),
// SEC 1 ECPrivateKey (RFC 5915) and the six-integer DSA sequence of OpenSSL. Decoding faults
// keep the kind Asn1Structure in their chain; semantic refusals do not.
#pragma once

#include "auth/key_parts.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::auth {

Result<KeyParts> parsePkcs1RsaKey(ByteView der);
Result<KeyParts> parsePkcs8Key(ByteView der);
Result<KeyParts> parseSec1EcKey(ByteView der);
// "ssh: failed to parse DSA key: %v" around a decoding fault, "ssh: garbage after DSA key"
// for bytes after the sequence.
Result<KeyParts> parseDsaKey(ByteView der);

}  // namespace vx::auth
