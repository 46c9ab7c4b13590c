// "curve25519-sha256" (and its older "@libssh.org" name): X25519 with SHA-256. Q_C and Q_S
// enter the exchange hash as strings; the 32-byte X25519 output is read as a big-endian
// unsigned number and enters as an mpint. A server key that gives an all-zero secret is
// refused.
#include "crypto/x25519.hpp"
#include "ssh/kex_common.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {

namespace {

class Curve25519Kex final : public KexMethod {
 public:
  Result<Bytes> initMessage() override {
    keys_ = crypto::x25519Generate();
    return clientInitMessage(keys_.publicKey, ValueEncoding::String);
  }

  Result<KexReply> handleReply(ByteView payload) override {
    if (keys_.privateKey.empty()) return fail("ssh: key exchange reply before init");
    VX_TRY(ServerReply reply, parseServerReply(payload, ValueEncoding::String));
    if (reply.value.size() != crypto::kX25519Size)
      return fail("ssh: curve25519 key exchange: server's public key has the wrong size");
    auto secret = crypto::x25519(keys_.privateKey, reply.value);
    keys_.privateKey = SecretBytes();  // the old buffer is wiped as it is released
    if (!secret) return failWrap("ssh: curve25519 key exchange", std::move(secret).error());

    KexReply out;
    out.hostKey.assign(reply.hostKey.begin(), reply.hostKey.end());
    out.signature.assign(reply.signature.begin(), reply.signature.end());
    out.hashTail = Writer().string(keys_.publicKey).string(reply.value).take();
    out.sharedSecret = SecretWriter().mpint(*secret).take();
    return out;
  }

 private:
  crypto::X25519KeyPair keys_;
};

}  // namespace

std::unique_ptr<KexMethod> makeCurve25519Kex() { return std::make_unique<Curve25519Kex>(); }

}  // namespace vx::ssh
