// "mlkem768x25519-sha256": the hybrid of ML-KEM-768 and X25519 with SHA-256. The client sends
// C_INIT = ek (1184 bytes) || X25519 public key (32) as one string; the server answers with
// S_REPLY = ciphertext (1088) || X25519 public key (32) as one string. The shared secret is
// K = SHA-256(ML-KEM secret || X25519 secret), entering the hash and key derivation as a
// string (not an mpint); C_INIT and S_REPLY enter the exchange hash as strings.
#include "crypto/hash.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"
#include "ssh/kex_common.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {

namespace {

namespace mlkem = crypto::mlkem768;

class Mlkem768X25519Kex final : public KexMethod {
 public:
  Result<Bytes> initMessage() override {
    mlkem_ = mlkem::keyGen();
    x25519_ = crypto::x25519Generate();
    clientInit_ = mlkem_.encapsKey;
    append(clientInit_, x25519_.publicKey);
    return clientInitMessage(clientInit_, ValueEncoding::String);
  }

  Result<KexReply> handleReply(ByteView payload) override {
    if (mlkem_.decapsKey.empty()) return fail("ssh: key exchange reply before init");
    VX_TRY(ServerReply reply, parseServerReply(payload, ValueEncoding::String));
    auto secret = sharedSecret(reply.value);
    mlkem_.decapsKey = SecretBytes();  // old buffers are wiped as they are released
    x25519_.privateKey = SecretBytes();
    if (!secret) return failWrap("ssh: mlkem768x25519 key exchange", std::move(secret).error());

    KexReply out;
    out.hostKey.assign(reply.hostKey.begin(), reply.hostKey.end());
    out.signature.assign(reply.signature.begin(), reply.signature.end());
    out.hashTail = Writer().string(clientInit_).string(reply.value).take();
    out.sharedSecret = SecretWriter().string(*secret).take();
    return out;
  }

 private:
  // SHA-256(ML-KEM secret || X25519 secret) from S_REPLY.
  Result<SecretBytes> sharedSecret(ByteView serverReply) {
    if (serverReply.size() != mlkem::kCiphertextSize + crypto::kX25519Size)
      return fail("server's reply has the wrong size");
    ByteView ciphertext = serverReply.first(mlkem::kCiphertextSize);
    ByteView serverPublic = serverReply.subspan(mlkem::kCiphertextSize);
    VX_TRY(SecretBytes kem, mlkem::decaps(mlkem_.decapsKey, ciphertext));
    VX_TRY(SecretBytes ecdh, crypto::x25519(x25519_.privateKey, serverPublic));
    crypto::Hash hash(crypto::HashAlg::Sha256);
    hash.update(kem).update(ecdh);
    Bytes digest = hash.finish();
    SecretBytes k(digest.begin(), digest.end());
    secureWipe(digest.data(), digest.size());
    return k;
  }

  mlkem::KeyPair mlkem_;
  crypto::X25519KeyPair x25519_;
  Bytes clientInit_;
};

}  // namespace

std::unique_ptr<KexMethod> makeMlkem768X25519Kex() {
  return std::make_unique<Mlkem768X25519Kex>();
}

}  // namespace vx::ssh
