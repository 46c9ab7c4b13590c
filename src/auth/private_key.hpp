// Private key files ("OpenSSH or PEM") to signers. Two entry points: without a passphrase,
// where an encrypted key fails with kind PassphraseMissing so the caller can ask for one, and
// with the passphrase exactly as the user typed it. Both take the file's bytes; reading the
// file is the caller's step.
#pragma once

#include "auth/key_parts.hpp"
#include "ssh/signer.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::auth {

Result<ssh::SignerPtr> parsePrivateKey(ByteView file);
Result<ssh::SignerPtr> parsePrivateKeyWithPassphrase(ByteView file, ByteView passphrase);

// The two parsers up to the key parts, before the signer rules apply.
Result<KeyParts> decodePrivateKey(ByteView file);
Result<KeyParts> decodePrivateKeyWithPassphrase(ByteView file, ByteView passphrase);

// The signer rules: DSA keys of 1024 bits, EC keys on P-256, P-384 and P-521, Ed25519 public
// halves of 32 bytes, RSA keys that pass the consistency check; other kinds are refused.
Result<ssh::SignerPtr> makeSigner(KeyParts parts);

}  // namespace vx::auth
