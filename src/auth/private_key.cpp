// Dispatch from a key file's PEM block to its format's parser, the legacy encryption step,
// and the rules that turn the parsed parts into a signer.
#include "auth/private_key.hpp"

#include "auth/der_keys.hpp"
#include "auth/openssh_key.hpp"
#include "auth/pem.hpp"
#include "auth/pem_encryption.hpp"
#include "util/text.hpp"

namespace vx::auth {

namespace {

// The label is quoted because it comes straight from the file.
Error unsupportedLabel(const std::string& label) {
  return Error("ssh: unsupported key type " + quote(label));
}

// Picks the DER parser from the PEM label, "PRIVATE KEY" being PKCS#8; every other label fails as
// an unsupported key type.
Result<KeyParts> parseDerByLabel(const PemBlock& block, ByteView der) {
  if (block.label == "RSA PRIVATE KEY") return parsePkcs1RsaKey(der);
  if (block.label == "PRIVATE KEY") return parsePkcs8Key(der);
  if (block.label == "EC PRIVATE KEY") return parseSec1EcKey(der);
  if (block.label == "DSA PRIVATE KEY") return parseDsaKey(der);
  return fail(unsupportedLabel(block.label));
}

// Merges the lambdas handed to std::visit in makeSigner into one visitor; aggregate deduction
// takes the template arguments from the lambdas.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Result<KeyParts> decodePrivateKey(ByteView file) {
  std::optional<PemBlock> block = findPemBlock(file);
  if (!block) return fail("ssh: no key found");
  // The encryption test comes before any label test, so an encrypted block of any label, even an
  // unknown one, reports PassphraseMissing.
  if (isLegacyEncrypted(*block))
    return fail("ssh: this private key is passphrase protected", ErrorKind::PassphraseMissing);
  // OpenSSH keys carry their own encryption scheme, so they skip the Proc-Type test and go to
  // their own parser with no passphrase.
  if (block->label == "OPENSSH PRIVATE KEY") return parseOpenSshKey(block->body, std::nullopt);
  return parseDerByLabel(*block, block->body);
}

Result<KeyParts> decodePrivateKeyWithPassphrase(ByteView file, ByteView passphrase) {
  std::optional<PemBlock> block = findPemBlock(file);
  if (!block) return fail("ssh: no key found");
  // Tested first so the passphrase reaches the OpenSSH parser whether that key is encrypted or
  // not.
  if (block->label == "OPENSSH PRIVATE KEY") return parseOpenSshKey(block->body, passphrase);
  // Legacy decryption needs both headers; an unencrypted PEM key given with a passphrase is
  // refused, not parsed.
  if (!isLegacyEncrypted(*block) || !block->header("DEK-Info"))
    return fail("ssh: not an encrypted key");
  VX_TRY(SecretBytes der, decryptLegacyPem(*block, passphrase));
  // Runs only after decryption succeeds, so a wrong passphrase reports first; only the RSA, EC and
  // DSA labels pass, and PKCS#8 "PRIVATE KEY" is refused here although the unencrypted path
  // accepts it.
  if (block->label != "RSA PRIVATE KEY" && block->label != "EC PRIVATE KEY" &&
      block->label != "DSA PRIVATE KEY")
    return fail(unsupportedLabel(block->label));
  auto parts = parseDerByLabel(*block, der);
  // Bytes that decrypt with correct-looking padding but are no key at all mean the wrong
  // passphrase far more often than a damaged file.
  if (!parts && parts.error().is(ErrorKind::Asn1Structure))
    return fail("x509: decryption password incorrect");
  return parts;
}

Result<ssh::SignerPtr> makeSigner(KeyParts parts) {
  // Each KeyParts alternative needs a lambda here or the visit does not compile; the curve test is
  // the only signer rule written out in these lambdas.
  return std::visit(
      Overloaded{
          [](ssh::RsaKeyParts& p) { return ssh::makeRsaSigner(std::move(p)); },
          [](ssh::DsaKeyParts& p) { return ssh::makeDsaSigner(std::move(p)); },
          [](EcKeyParts& p) -> Result<ssh::SignerPtr> {
            const std::string& c = p.key.curve;
            if (c != "nistp256" && c != "nistp384" && c != "nistp521")
              return fail("ssh: only P-256, P-384 and P-521 EC keys are supported");
            return ssh::makeEcdsaSigner(std::move(p.key));
          },
          [](ssh::Ed25519KeyParts& p) { return ssh::makeEd25519Signer(std::move(p)); },
          [](UnsupportedKeyParts& p) -> Result<ssh::SignerPtr> {
            // The kind is appended without quoting.
            return fail("ssh: unsupported key type " + p.kind);
          },
      },
      parts);
}

// Both entry points share makeSigner and differ only in the decode step.
Result<ssh::SignerPtr> parsePrivateKey(ByteView file) {
  VX_TRY(KeyParts parts, decodePrivateKey(file));
  return makeSigner(std::move(parts));
}

Result<ssh::SignerPtr> parsePrivateKeyWithPassphrase(ByteView file, ByteView passphrase) {
  VX_TRY(KeyParts parts, decodePrivateKeyWithPassphrase(file, passphrase));
  return makeSigner(std::move(parts));
}

}  // namespace vx::auth
