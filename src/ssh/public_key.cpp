// Public key and signature wire forms: the dispatch from a format name to its reader with the
// parse reasons that concern the whole blob, signatures, and host key signature checks under
// a negotiated host key algorithm.
#include "ssh/public_key.hpp"

#include "ssh/key_types.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

// Only these two formats carry the five-byte trailer (flags byte and counter) that parseSignature
// reads after the blob.
static bool isSecurityKeySignature(std::string_view format) {
  return format == keys::kSkEcdsa || format == keys::kSkEd25519;
}

Result<Signature> parseSignature(ByteView wire) {
  Reader r(wire);
  Signature sig;
  sig.format = std::string(r.text());
  ByteView blob = r.string();
  // Security keys append their flags byte and signature counter.
  ByteView rest = isSecurityKeySignature(sig.format) ? r.raw(5) : ByteView();
  if (!r.done()) return fail("ssh: signature parse error");
  // The fields are copied out only after the check, so a returned Signature owns its bytes and
  // does not depend on how long wire lives.
  sig.blob.assign(blob.begin(), blob.end());
  sig.rest.assign(rest.begin(), rest.end());
  return sig;
}

Bytes marshalSignature(const Signature& sig) {
  Writer w;
  // rest is written without a length prefix, as parseSignature read it; for other formats rest is
  // empty, so only format and blob go out.
  w.string(sig.format).string(sig.blob).raw(sig.rest);
  return w.take();
}

Result<PublicKeyPtr> parsePublicKey(ByteView wire) {
  Reader r(wire);
  std::string_view format = r.text();
  // A missing or cut-off format name fails here with the short-read reason, before any dispatch on
  // the name.
  if (!r.ok()) return std::unexpected(keys::shortRead());
  std::string_view reencodeAs;
  if (format == keys::kRsaSha256 || format == keys::kRsaSha512) reencodeAs = keys::kRsa;
  if (format == "rsa-sha2-256-cert-v01@openssh.com" ||
      format == "rsa-sha2-512-cert-v01@openssh.com")
    reencodeAs = keys::certificateFormat(keys::kRsa);
  // Signature algorithm names used as key formats are refused with a hint: "rsa-sha2-512" suggests
  // the plain RSA key format, and the RSA certificate algorithm names suggest the RSA certificate
  // format.
  if (!reencodeAs.empty())
    return fail(vx::format(
        "ssh: signature algorithm %s isn't a key format; key is malformed and should be "
        "re-encoded with type %s",
        quote(format).c_str(), quote(reencodeAs).c_str()));

  PublicKeyPtr key;
  if (keys::isPlainFormat(format)) {
    // A plain format with nothing after its name fails with this reason, so readKeyFields never
    // sees an empty body.
    if (r.empty()) return fail("ssh: parse error in message type 0");
    VX_TRY(key, keys::readKeyFields(format, r));
  } else if (!keys::certifiedFormat(format).empty()) {
    VX_TRY(key, keys::readCertificate(format, r));
  } else {
    return fail("ssh: unknown key algorithm: " + std::string(format));
  }
  // Both readers must use up the whole blob; any bytes left over make the key invalid.
  if (!r.empty()) return fail("ssh: trailing junk in public key");
  return key;
}

std::string keyFormatForAlgorithm(std::string_view algorithm) {
  if (algorithm == keys::kRsaSha256 || algorithm == keys::kRsaSha512)
    return std::string(keys::kRsa);
  if (algorithm == "rsa-sha2-256-cert-v01@openssh.com" ||
      algorithm == "rsa-sha2-512-cert-v01@openssh.com")
    return std::string(keys::certificateFormat(keys::kRsa));
  return std::string(algorithm);
}

std::string signatureFormatForAlgorithm(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-256-cert-v01@openssh.com") return std::string(keys::kRsaSha256);
  if (algorithm == "rsa-sha2-512-cert-v01@openssh.com") return std::string(keys::kRsaSha512);
  // Certificate names not handled above sign with the plain format that certifiedFormat gives;
  // plain names map to themselves.
  std::string_view plain = keys::certifiedFormat(algorithm);
  return std::string(plain.empty() ? algorithm : plain);
}

Result<void> verifyHostSignature(const PublicKey& key, std::string_view algorithm, ByteView data,
                                 ByteView signatureWire) {
  std::string keyType = key.type();
  // The key type is checked before the signature is parsed, so a mismatched key fails with this
  // reason even when the signature is also malformed.
  if (keyType != keyFormatForAlgorithm(algorithm))
    return fail(vx::format("ssh: host key of type %s cannot serve the algorithm %s",
                           keyType.c_str(), std::string(algorithm).c_str()));
  VX_TRY(Signature sig, parseSignature(signatureWire));
  std::string want = signatureFormatForAlgorithm(algorithm);
  // Under "rsa-sha2-256", an "ssh-rsa" signature is refused here, before key.verify runs.
  if (sig.format != want)
    return fail(vx::format("ssh: host key signature of type %s, expected %s",
                           quote(sig.format).c_str(), quote(want).c_str()));
  return key.verify(data, sig);
}

}  // namespace vx::ssh
