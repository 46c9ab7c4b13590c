// A private key as a file parser hands it over, before it becomes a signer: the raw parts of
// one of the key kinds, or a kind that parses but cannot sign in SSH.
#pragma once

#include <string>
#include <variant>

#include "ssh/signer.hpp"

namespace vx::auth {

// An EC key from a DER file, on any named curve the parser knows ("nistp224" included); only
// P-256, P-384 and P-521 become signers.
struct EcKeyParts {
  ssh::EcdsaKeyParts key;
};

// A key that parses but is of no SSH signing kind (an X25519 key); `kind` names it.
struct UnsupportedKeyParts {
  std::string kind;
};

using KeyParts = std::variant<ssh::RsaKeyParts, ssh::DsaKeyParts, EcKeyParts,
                              ssh::Ed25519KeyParts, UnsupportedKeyParts>;

}  // namespace vx::auth
