// "ecdh-sha2-nistp256/384/521" (RFC 5656): ECDH on the NIST curve with SHA-256/384/512. Q_C
// and Q_S are uncompressed points and enter the hash as strings; K is the x-coordinate of
// the shared point as an mpint. A server point that is not on the curve is refused.
#include "crypto/ecdh.hpp"
#include "ssh/kex_common.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {

namespace {

class EcdhKex final : public KexMethod {
 public:
  explicit EcdhKex(crypto::NistCurve curve) : curve_(curve) {}

  Result<Bytes> initMessage() override {
    keys_ = crypto::ecdhGenerate(curve_);
    return clientInitMessage(keys_.publicKey, ValueEncoding::String);
  }

  Result<KexReply> handleReply(ByteView payload) override {
    if (keys_.privateKey.empty()) return fail("ssh: key exchange reply before init");
    VX_TRY(ServerReply reply, parseServerReply(payload, ValueEncoding::String));
    auto secret = crypto::ecdhSharedSecret(curve_, keys_.privateKey, reply.value);
    keys_.privateKey = SecretBytes();  // the old buffer is wiped as it is released
    if (!secret) return failWrap("ssh: ecdh key exchange", std::move(secret).error());

    KexReply out;
    out.hostKey.assign(reply.hostKey.begin(), reply.hostKey.end());
    out.signature.assign(reply.signature.begin(), reply.signature.end());
    out.hashTail = Writer().string(keys_.publicKey).string(reply.value).take();
    out.sharedSecret = SecretWriter().mpint(*secret).take();
    return out;
  }

 private:
  crypto::NistCurve curve_;
  crypto::EcdhKeyPair keys_;
};

}  // namespace

std::unique_ptr<KexMethod> makeEcdhP256Kex() {
  return std::make_unique<EcdhKex>(crypto::NistCurve::P256);
}
std::unique_ptr<KexMethod> makeEcdhP384Kex() {
  return std::make_unique<EcdhKex>(crypto::NistCurve::P384);
}
std::unique_ptr<KexMethod> makeEcdhP521Kex() {
  return std::make_unique<EcdhKex>(crypto::NistCurve::P521);
}

}  // namespace vx::ssh
