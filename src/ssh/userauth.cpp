// User authentication as the client runs it (RFC 4252): the service request, the method loop
// with its attempted and continue lists, the reply waits every method shares, and the
// "none" and "password" methods.
#include "ssh/userauth.hpp"

#include <algorithm>

#include "ssh/ext_info.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

constexpr uint8_t kMsgServiceRequest = 5;
constexpr uint8_t kMsgServiceAccept = 6;

// Both numbers are printed in decimal; for example, a type 60 reply while waiting for success
// reads "unexpected message type 60 (expected 52)".
Error unexpectedMessage(uint8_t got, uint8_t expected) {
  return Error(format("ssh: unexpected message type %d (expected %d)", got, expected));
}

// The first request: it asks nothing and learns which methods can continue.
class NoneMethod final : public AuthMethod {
 public:
  // runUserAuth always runs this method first, and the failure list it gets back selects the first
  // real method.
  std::string name() const override { return "none"; }
  Result<AuthOutcome> attempt(AuthContext& ctx) override {
    VX_TRY_VOID(ctx.send(beginAuthRequest(ctx.user(), "none")));
    return awaitAuthReply(ctx, kMsgUserauthSuccess);
  }
};

class PasswordMethod final : public AuthMethod {
 public:
  explicit PasswordMethod(SecretString password) : password_(std::move(password)) {}
  std::string name() const override { return "password"; }
  Result<AuthOutcome> attempt(AuthContext& ctx) override {
    // The request is built in secret storage rather than plain Bytes. The boolean false marks a
    // plain login, not a password change.
    SecretWriter w;
    w.raw(beginAuthRequest(ctx.user(), "password"))
        .boolean(false)
        .string(std::string_view(password_.data(), password_.size()));
    // One exact-size copy for the transport, which wipes it once it is sealed.
    VX_TRY_VOID(ctx.send(Bytes(w.bytes().begin(), w.bytes().end())));
    // A password-change request (60) is not supported: it fails as unexpected.
    return awaitAuthReply(ctx, kMsgUserauthSuccess);
  }

 private:
  SecretString password_;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Bytes beginAuthRequest(const std::string& user, std::string_view method) {
  Writer w;
  w.byte(kMsgUserauthRequest).string(user).string("ssh-connection").string(method);
  return w.take();
}

// All three fields are read before the single ok() check, because a failed Reader just yields
// zeros and empty values; a wrong type byte gets the same parse error.
Result<AuthOutcome> parseAuthFailure(ByteView payload) {
  Reader r(payload);
  uint8_t type = r.byte();
  std::vector<std::string> methods = r.nameList();
  bool partial = r.boolean();
  if (!r.ok() || type != kMsgUserauthFailure) return fail("ssh: parse error in message type 51");
  AuthOutcome out;
  out.partialSuccess = partial;
  out.continueMethods = std::move(methods);
  return out;
}

// Loops until a message settles the attempt; receive() errors, including a server disconnect, pass
// straight out.
Result<AuthOutcome> awaitAuthReply(AuthContext& ctx, uint8_t expected, Bytes* other) {
  bool extInfoSeen = false;
  for (;;) {
    VX_TRY(Bytes msg, ctx.receive());
    uint8_t type = msg[0];
    switch (type) {
      case kMsgUserauthBanner:
        continue;  // never shown
      case kMsgExtInfo:
        if (extInfoSeen) return fail(unexpectedMessage(type, expected));
        extInfoSeen = true;
        continue;
      case kMsgUserauthFailure:
        return parseAuthFailure(msg);
      case kMsgUserauthSuccess: {
        AuthOutcome out;
        out.success = true;
        return out;
      }
      default:
        // With `other` given, any other message ends the wait with a default outcome (no success,
        // no partial success, no continue list), so the method can handle it, such as a type 60
        // reply.
        if (!other) return fail(unexpectedMessage(type, expected));
        *other = std::move(msg);
        return AuthOutcome{};
    }
  }
}

// The extension message is only recognised directly before the accept; without one the result is
// nullopt.
Result<std::optional<std::string>> requestUserAuthService(AuthContext& ctx) {
  Writer w;
  w.byte(kMsgServiceRequest).string("ssh-userauth");
  VX_TRY_VOID(ctx.send(w.take()));
  VX_TRY(Bytes msg, ctx.receive());
  std::optional<std::string> sigAlgs;
  if (msg[0] == kMsgExtInfo) {
    VX_TRY(sigAlgs, parseServerSigAlgs(msg));
    VX_TRY(msg, ctx.receive());
  }
  if (msg[0] != kMsgServiceAccept) return fail(unexpectedMessage(msg[0], kMsgServiceAccept));
  return sigAlgs;
}

AuthMethodPtr passwordMethod(SecretString password) {
  return std::make_shared<PasswordMethod>(std::move(password));
}

// Each round runs one method, then picks the first entry of `methods` that the server still lists
// and that has not plainly failed. For example, with {password}: none fails listing
// "publickey,password", so password runs; if it fails with the same list, nothing remains.
Result<void> runUserAuth(AuthContext& ctx, const AuthMethods& methods) {
  std::vector<std::string> attempted;
  std::vector<std::string> canContinue;
  std::optional<Error> lastError;
  AuthMethodPtr current = std::make_shared<NoneMethod>();
  for (;;) {
    std::string name = current->name();
    auto outcome = current->attempt(ctx);
    bool plainFailure = true;
    if (!outcome) {
      // A server disconnect ends the loop at once; any other error is kept and the next candidate
      // is tried.
      if (const Error* d = outcome.error().find(ErrorKind::Disconnect)) return fail(*d);
      lastError = std::move(outcome).error();
    } else {
      if (outcome->success) return {};
      lastError.reset();
      plainFailure = !outcome->partialSuccess;
      // A reply without a failure list leaves the previous list in force.
      if (outcome->continueMethods) canContinue = *outcome->continueMethods;
    }
    // An attempt that ended in an error counts as a plain failure. A partial success does not, so
    // that method stays eligible while the server keeps listing it.
    if (plainFailure && !contains(attempted, name)) attempted.push_back(name);

    current.reset();
    for (const auto& m : methods) {
      std::string candidate = m->name();
      if (!contains(attempted, candidate) && contains(canContinue, candidate)) {
        current = m;
        break;
      }
    }
    if (!current) {
      // The last attempt's error wins over the generic message; it is cleared whenever an attempt
      // ends without an error.
      if (lastError) return fail(std::move(*lastError));
      return fail("ssh: unable to authenticate, attempted methods " + listText(attempted) +
                  ", no supported methods remain");
    }
  }
}

}  // namespace vx::ssh
