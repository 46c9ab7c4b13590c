// The server's half of each key exchange method, for loopback tests only: from the client's
// init message it computes the reply (message 31 with a given host key and signature blob),
// the shared secret K and the hash fields, written out field by field so that a test can
// compare them with what the client derives.
#pragma once

#include <string_view>

#include "crypto/dh.hpp"
#include "crypto/ecdh.hpp"
#include "crypto/hash.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"
#include "ssh/wire.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::testkex {

struct ServerSide {
  Bytes reply;              // message 31 payload
  Bytes hashTail;           // the method's fields of the exchange hash
  SecretBytes sharedSecret; // K as it enters the hash
  Bytes serverValue;        // Q_S, f or S_REPLY as sent (for tampering tests)
};

inline Bytes replyMessage(ByteView hostKey, ByteView value, bool valueAsMpint, ByteView sig) {
  ssh::Writer w;
  w.byte(31).string(hostKey);
  if (valueAsMpint)
    w.mpint(value);
  else
    w.string(value);
  w.string(sig);
  return w.take();
}

// K as an mpint from a big-endian magnitude, written out by hand: leading zeros dropped and
// a zero byte put in front when the top bit is set.
inline SecretBytes mpintByHand(ByteView magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  SecretBytes body(magnitude.begin() + i, magnitude.end());
  if (!body.empty() && (body[0] & 0x80)) body.insert(body.begin(), 0);
  SecretBytes out = {uint8_t(body.size() >> 24), uint8_t(body.size() >> 16),
                     uint8_t(body.size() >> 8), uint8_t(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes stringByHand(ByteView b) {
  Bytes out = {uint8_t(b.size() >> 24), uint8_t(b.size() >> 16), uint8_t(b.size() >> 8),
               uint8_t(b.size())};
  append(out, b);
  return out;
}

// The client's single value from message 30 (a string).
inline Result<ByteView> clientValue(ByteView init) {
  ssh::Reader r(init);
  if (r.byte() != 30) return fail("not an init message");
  ByteView v = r.string();
  if (!r.done()) return fail("malformed init message");
  return v;
}

inline Result<ServerSide> curve25519Server(ByteView init, ByteView hostKey, ByteView sig) {
  VX_TRY(ByteView qc, clientValue(init));
  auto kp = crypto::x25519Generate();
  VX_TRY(SecretBytes k, crypto::x25519(kp.privateKey, qc));
  ServerSide s;
  s.serverValue = kp.publicKey;
  s.reply = replyMessage(hostKey, kp.publicKey, false, sig);
  s.hashTail = stringByHand(qc);
  append(s.hashTail, stringByHand(kp.publicKey));
  s.sharedSecret = mpintByHand(k);
  return s;
}

inline Result<ServerSide> ecdhServer(crypto::NistCurve curve, ByteView init, ByteView hostKey,
                                     ByteView sig) {
  VX_TRY(ByteView qc, clientValue(init));
  auto kp = crypto::ecdhGenerate(curve);
  VX_TRY(SecretBytes k, crypto::ecdhSharedSecret(curve, kp.privateKey, qc));
  ServerSide s;
  s.serverValue = kp.publicKey;
  s.reply = replyMessage(hostKey, kp.publicKey, false, sig);
  s.hashTail = stringByHand(qc);
  append(s.hashTail, stringByHand(kp.publicKey));
  s.sharedSecret = mpintByHand(k);
  return s;
}

inline Result<ServerSide> dhServer(ByteView init, ByteView hostKey, ByteView sig) {
  ssh::Reader r(init);
  if (r.byte() != 30) return fail("not an init message");
  ByteView e = r.positiveMpint();
  if (!r.done()) return fail("malformed init message");
  auto kp = crypto::dhGenerate(crypto::DhGroup::Group14);
  VX_TRY(SecretBytes k, crypto::dhSharedSecret(crypto::DhGroup::Group14, kp.privateKey, e));
  ServerSide s;
  s.serverValue = kp.publicKey;
  s.reply = replyMessage(hostKey, kp.publicKey, true, sig);
  SecretBytes eMpint = mpintByHand(e), fMpint = mpintByHand(kp.publicKey);
  s.hashTail.assign(eMpint.begin(), eMpint.end());
  s.hashTail.insert(s.hashTail.end(), fMpint.begin(), fMpint.end());
  s.sharedSecret = mpintByHand(k);
  return s;
}

// The hybrid: encapsulate to the client's ek, add an X25519 share, K = SHA-256(both secrets)
// as a string.
inline Result<ServerSide> mlkemServer(ByteView init, ByteView hostKey, ByteView sig) {
  VX_TRY(ByteView cInit, clientValue(init));
  if (cInit.size() != 1184 + 32) return fail("C_INIT has the wrong size");
  VX_TRY(auto enc, crypto::mlkem768::encaps(cInit.first(1184)));
  auto kp = crypto::x25519Generate();
  VX_TRY(SecretBytes ecdh, crypto::x25519(kp.privateKey, cInit.subspan(1184)));
  Bytes both(enc.sharedSecret.begin(), enc.sharedSecret.end());
  both.insert(both.end(), ecdh.begin(), ecdh.end());
  Bytes k = crypto::sha256(both);
  ServerSide s;
  s.serverValue = enc.ciphertext;
  append(s.serverValue, kp.publicKey);
  s.reply = replyMessage(hostKey, s.serverValue, false, sig);
  s.hashTail = stringByHand(cInit);
  append(s.hashTail, stringByHand(s.serverValue));
  Bytes kString = stringByHand(k);
  s.sharedSecret.assign(kString.begin(), kString.end());
  return s;
}

// The server half for a method name, or an error for a name it does not know.
inline Result<ServerSide> serverRespond(std::string_view method, ByteView init, ByteView hostKey,
                                        ByteView sig) {
  if (method == "mlkem768x25519-sha256") return mlkemServer(init, hostKey, sig);
  if (method == "curve25519-sha256" || method == "curve25519-sha256@libssh.org")
    return curve25519Server(init, hostKey, sig);
  if (method == "ecdh-sha2-nistp256") return ecdhServer(crypto::NistCurve::P256, init, hostKey, sig);
  if (method == "ecdh-sha2-nistp384") return ecdhServer(crypto::NistCurve::P384, init, hostKey, sig);
  if (method == "ecdh-sha2-nistp521") return ecdhServer(crypto::NistCurve::P521, init, hostKey, sig);
  if (method == "diffie-hellman-group14-sha256" || method == "diffie-hellman-group14-sha1")
    return dhServer(init, hostKey, sig);
  return fail("no server side for " + std::string(method));
}

}  // namespace vx::testkex
