// SSH user authentication (RFC 4252) as the client runs it: the method loop over an ordered
// method list, and the pieces every method shares (reading replies, failure lists).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

// What a method sees of the connection while it runs (on the main flow, inside connect).
class AuthContext {
 public:
  virtual ~AuthContext() = default;
  virtual const std::string& user() const = 0;
  virtual ByteView sessionId() const = 0;
  // The value of the server's "server-sig-algs" extension, when it sent one.
  virtual std::optional<std::string> serverSigAlgs() const = 0;
  virtual Result<void> send(Bytes payload) = 0;
  // The next authentication-layer message (payload with message number). Transport
  // messages never show up here. A server disconnect is an error of kind Disconnect.
  virtual Result<Bytes> receive() = 0;
};

// How one attempt ended when it did not end in an error.
struct AuthOutcome {
  bool success = false;
  bool partialSuccess = false;
  // Set when the attempt ended with a failure reply: the server's list of methods that can
  // continue (it replaces the remembered list, even when empty).
  std::optional<std::vector<std::string>> continueMethods;
};

class AuthMethod {
 public:
  virtual ~AuthMethod() = default;
  virtual std::string name() const = 0;
  virtual Result<AuthOutcome> attempt(AuthContext& ctx) = 0;
};
using AuthMethodPtr = std::shared_ptr<AuthMethod>;
using AuthMethods = std::vector<AuthMethodPtr>;

// Message numbers of the authentication layer.
enum : uint8_t {
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthInfoRequest = 60,  // also PK_OK and PASSWD_CHANGEREQ
  kMsgUserauthInfoResponse = 61,
};

// Starts a USERAUTH_REQUEST payload: byte 50, user, "ssh-connection", method name.
Bytes beginAuthRequest(const std::string& user, std::string_view method);

// Waits for the reply to a request: banners are dropped, one extension-information message
// is skipped (a second one is an error), failure and success end the wait; the payload of
// any other message is returned in *other when other != nullptr, otherwise it fails with
// "ssh: unexpected message type %d (expected %d)" with `expected`.
Result<AuthOutcome> awaitAuthReply(AuthContext& ctx, uint8_t expected, Bytes* other = nullptr);

// Parses a USERAUTH_FAILURE payload into an outcome.
Result<AuthOutcome> parseAuthFailure(ByteView payload);

// The "password" method (RFC 4252 section 8).
AuthMethodPtr passwordMethod(SecretString password);

// Requests the "ssh-userauth" service. An extension-information message before the accept
// is read on the way; returns its "server-sig-algs" value, if any.
Result<std::optional<std::string>> requestUserAuthService(AuthContext& ctx);

// Runs the method loop after the "ssh-userauth" service has been accepted. Returns success
// or the error that ends authentication.
Result<void> runUserAuth(AuthContext& ctx, const AuthMethods& methods);

}  // namespace vx::ssh
