// The key exchange initialisation message (RFC 4253 section 7.1) and the choice of
// algorithms from two such offers: for each category the first of our names that the peer
// also lists; the peer's order plays no part.
#pragma once

#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

struct KexInit {
  Bytes cookie;  // 16 bytes
  std::vector<std::string> kex, hostKey, cipherC2S, cipherS2C, macC2S, macS2C, compC2S, compS2C,
      langC2S, langS2C;
  bool firstKexFollows = false;
};

// Our offer: 16 random cookie bytes, our tables, empty language lists, no guess.
KexInit clientKexInit(bool firstExchange);

// The payload with its message number (20).
Bytes marshalKexInit(const KexInit& k);
// "ssh: parse error in message type 20" when malformed.
Result<KexInit> parseKexInit(ByteView payload);

struct Negotiated {
  std::string kex, hostKey, cipherC2S, cipherS2C, macC2S, macS2C, compC2S, compS2C;
};

// Chooses per category in the order key exchange, host key, ciphers, MACs, compression. The
// MAC of a direction with an AEAD cipher is left empty. No common name fails with
// "ssh: no common algorithm for %s; we offered: %v, peer offered: %v".
Result<Negotiated> negotiate(const KexInit& ours, const KexInit& theirs);

bool listHas(const std::vector<std::string>& names, std::string_view name);

}  // namespace vx::ssh
