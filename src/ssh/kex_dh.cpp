// "diffie-hellman-group14-sha256" (RFC 8268) and "diffie-hellman-group14-sha1" (RFC 4253
// section 8): finite-field Diffie-Hellman in the 2048-bit MODP group 14. e, f and K enter the
// exchange hash as mpints; the server's f must lie in [2, p-2].
#include "crypto/dh.hpp"
#include "ssh/kex_common.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {

namespace {

class DhKex final : public KexMethod {
 public:
  explicit DhKex(crypto::DhGroup group) : group_(group) {}

  Result<Bytes> initMessage() override {
    keys_ = crypto::dhGenerate(group_);
    return clientInitMessage(keys_.publicKey, ValueEncoding::Mpint);
  }

  Result<KexReply> handleReply(ByteView payload) override {
    if (keys_.privateKey.empty()) return fail("ssh: key exchange reply before init");
    VX_TRY(ServerReply reply, parseServerReply(payload, ValueEncoding::Mpint));
    auto secret = crypto::dhSharedSecret(group_, keys_.privateKey, reply.value);
    keys_.privateKey = SecretBytes();  // the old buffer is wiped as it is released
    if (!secret) return failWrap("ssh: dh key exchange", std::move(secret).error());

    KexReply out;
    out.hostKey.assign(reply.hostKey.begin(), reply.hostKey.end());
    out.signature.assign(reply.signature.begin(), reply.signature.end());
    out.hashTail = Writer().mpint(keys_.publicKey).mpint(reply.value).take();
    out.sharedSecret = SecretWriter().mpint(*secret).take();
    return out;
  }

 private:
  crypto::DhGroup group_;
  crypto::DhKeyPair keys_;
};

}  // namespace

std::unique_ptr<KexMethod> makeDhGroup14Kex() {
  return std::make_unique<DhKex>(crypto::DhGroup::Group14);
}

}  // namespace vx::ssh
