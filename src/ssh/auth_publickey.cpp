// The "publickey" method (RFC 4252 section 7) for one signer: choose the signature algorithm,
// ask whether the server would accept the key (no signature yet), and only when it answers
// PK_OK for this very key sign the session-bound request and send it.
#include <algorithm>

#include "ssh/auth_methods.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

constexpr uint8_t kMsgUserauthPkOk = kMsgUserauthInfoRequest;

Error unexpectedMessage(uint8_t got, uint8_t expected) {
  return Error(format("ssh: unexpected message type %d (expected %d)", got, expected));
}

class PublicKeyMethod final : public AuthMethod {
 public:
  explicit PublicKeyMethod(SignerPtr signer) : signer_(std::move(signer)) {}

  std::string name() const override { return "publickey"; }

  Result<AuthOutcome> attempt(AuthContext& ctx) override {
    std::string algorithm = choosePublicKeyAlgorithm(*signer_, ctx.serverSigAlgs());
    Bytes blob = signer_->publicKey()->marshal();

    Writer query;
    query.raw(beginAuthRequest(ctx.user(), "publickey")).boolean(false).string(algorithm).string(blob);
    VX_TRY_VOID(ctx.send(query.take()));
    VX_TRY(bool accepted, awaitQueryReply(ctx, blob));
    // Not accepted: the method fails without a continue list of its own.
    if (!accepted) return AuthOutcome{};

    Writer signedData;
    signedData.string(ctx.sessionId())
        .byte(kMsgUserauthRequest)
        .string(ctx.user())
        .string("ssh-connection")
        .string("publickey")
        .boolean(true)
        .string(algorithm)
        .string(blob);
    VX_TRY(Bytes signature, signer_->sign(algorithm, signedData.bytes()));
    Writer request;
    request.raw(beginAuthRequest(ctx.user(), "publickey"))
        .boolean(true)
        .string(algorithm)
        .string(blob)
        .string(signature);
    VX_TRY_VOID(ctx.send(request.take()));
    return awaitAuthReply(ctx, kMsgUserauthSuccess);
  }

 private:
  // Banners are skipped; failure means no, PK_OK means yes when it names one of the key's
  // own algorithms and the very blob sent.
  Result<bool> awaitQueryReply(AuthContext& ctx, ByteView blob) {
    for (;;) {
      VX_TRY(Bytes msg, ctx.receive());
      uint8_t type = msg[0];
      if (type == kMsgUserauthBanner) continue;
      if (type == kMsgUserauthFailure) {
        VX_TRY_VOID(parseAuthFailure(msg));
        return false;
      }
      if (type != kMsgUserauthPkOk) return fail(unexpectedMessage(type, kMsgUserauthPkOk));
      Reader r(msg);
      r.byte();
      std::string_view algorithm = r.text();
      ByteView key = r.string();
      if (!r.done()) return fail("ssh: parse error in message type 60");
      auto own = signer_->algorithms();
      bool known = std::find(own.begin(), own.end(), algorithm) != own.end();
      return known && std::equal(key.begin(), key.end(), blob.begin(), blob.end());
    }
  }

  SignerPtr signer_;
};

}  // namespace

std::string choosePublicKeyAlgorithm(const Signer& signer,
                                     const std::optional<std::string>& serverSigAlgs) {
  if (serverSigAlgs) {
    std::vector<std::string> offered = split(*serverSigAlgs, ',');
    for (const auto& a : signer.algorithms())
      if (std::find(offered.begin(), offered.end(), a) != offered.end()) return a;
  }
  return signer.publicKey()->type();
}

AuthMethodPtr publicKeyMethod(SignerPtr signer) {
  return std::make_shared<PublicKeyMethod>(std::move(signer));
}

}  // namespace vx::ssh
