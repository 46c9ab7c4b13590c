// OpenSSH certificates (PROTOCOL.certkeys): reading every field, rebuilding the canonical wire
// form and the part the authority signed, and checking the authority's signature. Policy
// (type, principals, validity, options) belongs to the host key check.
#include "ssh/key_types.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

using Options = std::vector<std::pair<std::string, Bytes>>;

// Principals are strings packed one after another inside one string field. Reading stops at the
// end of that field. The result is false when an inner string runs past the end. Names are
// appended to out, which is not cleared first.
bool readPrincipals(ByteView packed, std::vector<std::string>& out) {
  Reader r(packed);
  while (r.ok() && !r.empty()) out.emplace_back(r.text());
  return r.ok();
}

// Options are pairs of a name and raw data bytes, packed inside one string. The data is kept as it
// stands, without being parsed.
bool readOptions(ByteView packed, Options& out) {
  Reader r(packed);
  while (r.ok() && !r.empty()) {
    std::string name(r.text());
    ByteView data = r.string();
    out.emplace_back(std::move(name), Bytes(data.begin(), data.end()));
  }
  return r.ok();
}

// Wraps all the pairs in one nested string, the layout readOptions takes apart, so a read followed
// by a write gives back the same bytes.
void writeOptions(Writer& w, const Options& options) {
  w.nested([&](Writer& sub) {
    for (const auto& [name, data] : options) sub.string(name).string(data);
  });
}

// Everything up to, not including, the signature.
void writeSignedPart(Writer& w, const Certificate& c) {
  // The field order must match readCertificate exactly; any change alters the signed bytes and
  // breaks verifySignature.
  w.string(c.format).string(c.nonce).raw(keys::keyFields(*c.key));
  w.uint64(c.serial).uint32(c.certType).string(c.keyId);
  w.nested([&](Writer& sub) {
    for (const auto& p : c.validPrincipals) sub.string(p);
  });
  w.uint64(c.validAfter).uint64(c.validBefore);
  writeOptions(w, c.criticalOptions);
  writeOptions(w, c.extensions);
  w.string(c.reserved).string(c.signatureKey->marshal());
}

}  // namespace

// These are the bytes the authority's signature covers.
Bytes Certificate::signedPart() const {
  Writer w;
  writeSignedPart(w, *this);
  return w.take();
}

// The full wire form: the signed part followed by the signature blob.
Bytes Certificate::marshal() const {
  Writer w;
  writeSignedPart(w, *this);
  w.string(marshalSignature(signature));
  return w.take();
}

// Signatures made with a certificate are checked with the certified key, not the authority's key.
Result<void> Certificate::verify(ByteView data, const Signature& sig) const {
  return key->verify(data, sig);
}

// Checks the authority's signature over a freshly rebuilt signed part, so any field changed since
// parsing makes this check fail.
Result<void> Certificate::verifySignature() const {
  if (!signatureKey->verify(signedPart(), signature))
    return fail("ssh: certificate signature does not verify");
  return {};
}

namespace keys {

// The reader starts just after the format name. Fields are read in wire order, and the reader's
// status is checked once after the last string field.
Result<PublicKeyPtr> readCertificate(std::string_view format, Reader& r) {
  auto cert = std::make_shared<Certificate>();
  ByteView nonce = r.string();
  // The nonce is checked on its own because the key fields that follow are read from the same
  // reader.
  if (!r.ok()) return std::unexpected(shortRead());
  VX_TRY(cert->key, readKeyFields(certifiedFormat(format), r));
  // The certified key decides the name (an ECDSA certificate's curve is in its fields).
  cert->format = std::string(certificateFormat(cert->key->type()));
  cert->nonce.assign(nonce.begin(), nonce.end());
  cert->serial = r.uint64();
  cert->certType = r.uint32();
  cert->keyId = std::string(r.text());
  ByteView principals = r.string();
  cert->validAfter = r.uint64();
  cert->validBefore = r.uint64();
  ByteView critical = r.string();
  ByteView extensions = r.string();
  ByteView reserved = r.string();
  ByteView signatureKey = r.string();
  ByteView signature = r.string();
  // A short outer field, or an inner principal or option list that overruns its string, ends
  // reading with shortRead.
  if (!r.ok() || !readPrincipals(principals, cert->validPrincipals) ||
      !readOptions(critical, cert->criticalOptions) ||
      !readOptions(extensions, cert->extensions))
    return std::unexpected(shortRead());
  cert->reserved.assign(reserved.begin(), reserved.end());

  VX_TRY(cert->signatureKey, parsePublicKey(signatureKey));
  // An authority key that is itself a certificate is refused.
  if (cert->signatureKey->asCertificate())
    return fail(vx::format("ssh: the signature key type %s is invalid for certificates",
                           quote(cert->signatureKey->type()).c_str()));
  auto sig = parseSignature(signature);
  if (!sig) return fail("ssh: signature parse error");
  cert->signature = std::move(*sig);
  return cert;
}

}  // namespace keys
}  // namespace vx::ssh
