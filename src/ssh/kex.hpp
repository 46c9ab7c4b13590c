// Key exchange methods. The transport drives the exchange: it sends the method's init message
// (message 30), hands the server's reply (message 31) to the method, computes the exchange
// hash H = HASH(string V_C, string V_S, string I_C, string I_S, string K_S, hashTail,
// sharedSecret) and derives the keys (RFC 4253 section 7.2) from sharedSecret, H and the
// session identifier.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

struct KexReply {
  Bytes hostKey;              // K_S, the server's host key blob
  Bytes signature;            // the signature blob over H
  Bytes hashTail;             // the method's fields between K_S and K in the hash, wire-encoded
  SecretBytes sharedSecret;   // K, wire-encoded as it enters the hash (mpint, or string)
};

class KexMethod {
 public:
  virtual ~KexMethod() = default;
  // Payload of the client's init message, message number included.
  virtual Result<Bytes> initMessage() = 0;
  // Handles the server's reply payload, message number included.
  virtual Result<KexReply> handleReply(ByteView payload) = 0;
};

struct KexAlgorithm {
  std::string name;
  crypto::HashAlg hash;
  std::unique_ptr<KexMethod> (*make)();
};

// The supported key exchange methods in the client's order of preference.
const std::vector<KexAlgorithm>& kexAlgorithms();
const KexAlgorithm* findKexAlgorithm(std::string_view name);

}  // namespace vx::ssh
