// The legacy encryption of PEM key files as OpenSSL writes it (RFC 1421 headers, RFC 1423
// padding): "Proc-Type: 4,ENCRYPTED" and "DEK-Info: <cipher>,<hex IV>", the key derived from
// the passphrase and the IV's first 8 bytes by one MD5 round of EVP_BytesToKey.
#pragma once

#include "auth/pem.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::auth {

// The block's "Proc-Type" header contains "ENCRYPTED".
bool isLegacyEncrypted(const PemBlock& block);

// Decrypts the body of a block that has a "DEK-Info" header. A wrong passphrase, as far as the
// padding shows, fails with "x509: decryption password incorrect"; every other fault with
// "ssh: cannot decode encrypted private keys: %v".
Result<SecretBytes> decryptLegacyPem(const PemBlock& block, ByteView passphrase);

}  // namespace vx::auth
