// Key exchange offers and the algorithm choice; see negotiation.hpp. A pure function of the
// two offers and our tables.
#include "ssh/negotiation.hpp"

#include "crypto/random.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

// Message number 20 (SSH_MSG_KEXINIT) leads both the message that is built and the message that is
// parsed.
constexpr uint8_t kMsgKexInit = 20;

// These names may appear in a key exchange list, but chooseOne never picks them as the method.
bool isKexMarker(std::string_view name) {
  return name == kExtInfoClient || name == kStrictKexClient;
}

// Walks our list in our order and returns the first name the peer also lists. With ours [a, b] and
// theirs [b, a] the result is a. When nothing is shared, the error quotes both lists.
Result<std::string> chooseOne(const char* category, const std::vector<std::string>& ours,
                              const std::vector<std::string>& theirs, bool skipMarkers) {
  for (const auto& name : ours) {
    if (skipMarkers && isKexMarker(name)) continue;
    if (listHas(theirs, name)) return name;
  }
  return fail(format("ssh: no common algorithm for %s; we offered: %s, peer offered: %s", category,
                     listText(ours).c_str(), listText(theirs).c_str()));
}

// A name missing from the cipher table counts as not AEAD, so a MAC is still negotiated for it.
bool isAead(const std::string& cipher) {
  const CipherAlgorithm* c = findCipher(cipher);
  return c && c->aead();
}

}  // namespace

bool listHas(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

KexInit clientKexInit(bool firstExchange) {
  KexInit k;
  // 16 fresh random bytes, so the offer differs between exchanges.
  k.cookie = crypto::randomBytes(16);
  k.kex = kexOffer(firstExchange);
  k.hostKey = hostKeyAlgorithms();
  k.cipherC2S = k.cipherS2C = cipherOffer();
  k.macC2S = k.macS2C = macOffer();
  k.compC2S = k.compS2C = compressionOffer();
  return k;
}

Bytes marshalKexInit(const KexInit& k) {
  Writer w;
  w.byte(kMsgKexInit).raw(k.cookie);
  for (const auto* list : {&k.kex, &k.hostKey, &k.cipherC2S, &k.cipherS2C, &k.macC2S, &k.macS2C,
                           &k.compC2S, &k.compS2C, &k.langC2S, &k.langS2C})
    w.nameList(*list);
  // The first_kex_packet_follows flag is followed by the reserved uint32, always written as 0.
  w.boolean(k.firstKexFollows).uint32(0);
  return w.take();
}

Result<KexInit> parseKexInit(ByteView payload) {
  Reader r(payload);
  KexInit k;
  // Fields are read without checking each one; ok() and the message type are tested together at
  // the end, so a short message fails there.
  uint8_t type = r.byte();
  ByteView cookie = r.raw(16);
  k.cookie.assign(cookie.begin(), cookie.end());
  for (auto* list : {&k.kex, &k.hostKey, &k.cipherC2S, &k.cipherS2C, &k.macC2S, &k.macS2C,
                     &k.compC2S, &k.compS2C, &k.langC2S, &k.langS2C})
    *list = r.nameList();
  k.firstKexFollows = r.boolean();
  r.uint32();  // reserved
  // Later protocol versions may append fields; only a short message is malformed.
  if (!r.ok() || type != kMsgKexInit) return fail("ssh: parse error in message type 20");
  return k;
}

Result<Negotiated> negotiate(const KexInit& ours, const KexInit& theirs) {
  Negotiated n;
  // Only the key exchange list skips the marker names; the other categories compare every name.
  VX_TRY(n.kex, chooseOne("key exchange", ours.kex, theirs.kex, true));
  VX_TRY(n.hostKey, chooseOne("host key", ours.hostKey, theirs.hostKey, false));
  VX_TRY(n.cipherC2S, chooseOne("client to server cipher", ours.cipherC2S, theirs.cipherC2S, false));
  VX_TRY(n.cipherS2C, chooseOne("server to client cipher", ours.cipherS2C, theirs.cipherS2C, false));
  // A MAC is negotiated only for a direction whose cipher is not AEAD, so a missing common MAC
  // cannot fail a connection that uses an AEAD cipher.
  if (!isAead(n.cipherC2S)) {
    VX_TRY(n.macC2S, chooseOne("client to server MAC", ours.macC2S, theirs.macC2S, false));
  }
  if (!isAead(n.cipherS2C)) {
    VX_TRY(n.macS2C, chooseOne("server to client MAC", ours.macS2C, theirs.macS2C, false));
  }
  VX_TRY(n.compC2S,
         chooseOne("client to server compression", ours.compC2S, theirs.compC2S, false));
  VX_TRY(n.compS2C,
         chooseOne("server to client compression", ours.compS2C, theirs.compS2C, false));
  return n;
}

}  // namespace vx::ssh
