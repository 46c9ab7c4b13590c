// The "keyboard-interactive" method (RFC 4256): one request, then any number of information
// requests, each answered through the callback in one information response, until the server
// sends success or failure. Answers are secrets and are sent from wiped buffers.
#include <algorithm>

#include "ssh/auth_methods.hpp"
#include "ssh/wire.hpp"
#include "util/text.hpp"

namespace vx::ssh {

namespace {

Error unexpectedMessage(uint8_t got, uint8_t expected) {
  return Error(format("ssh: unexpected message type %d (expected %d)", got, expected));
}

struct InfoRequest {
  std::string name, instruction;
  std::vector<std::string> questions;
  std::vector<bool> echoes;
};

Result<InfoRequest> parseInfoRequest(ByteView payload) {
  Reader r(payload);
  r.byte();
  InfoRequest req;
  req.name = std::string(r.text());
  req.instruction = std::string(r.text());
  r.text();  // language tag
  uint32_t count = r.uint32();
  if (!r.ok()) return fail("ssh: parse error in message type 60");
  // The count comes from the server: the pairs are read one by one, never reserved ahead.
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view question = r.text();
    if (!r.ok() || r.empty()) return fail("ssh: prompt format error");
    req.questions.emplace_back(question);
    req.echoes.push_back(r.boolean());
  }
  if (!r.empty()) return fail("ssh: extra data following keyboard-interactive pairs");
  return req;
}

class KeyboardInteractiveMethod final : public AuthMethod {
 public:
  explicit KeyboardInteractiveMethod(KeyboardInteractiveCallback answer)
      : answer_(std::move(answer)) {}

  std::string name() const override { return "keyboard-interactive"; }

  Result<AuthOutcome> attempt(AuthContext& ctx) override {
    Writer w;
    w.raw(beginAuthRequest(ctx.user(), "keyboard-interactive")).string("").string("");
    VX_TRY_VOID(ctx.send(w.take()));
    bool askedAnything = false;
    for (;;) {
      Bytes other;
      Result<AuthOutcome> reply = awaitAuthReply(ctx, kMsgUserauthInfoRequest, &other);
      if (!reply) return reply;
      if (other.empty()) {
        // A plain refusal before any question means the server never meant to ask.
        if (!reply->success && !reply->partialSuccess && !askedAnything)
          return fail(unexpectedMessage(kMsgUserauthFailure, kMsgUserauthInfoRequest));
        return reply;
      }
      if (other[0] != kMsgUserauthInfoRequest)
        return fail(unexpectedMessage(other[0], kMsgUserauthInfoRequest));
      askedAnything = true;
      VX_TRY(InfoRequest req, parseInfoRequest(other));
      VX_TRY(auto answers, answer_(req.name, req.instruction, req.questions, req.echoes));
      if (answers.size() != req.questions.size())
        return fail("ssh: incorrect number of answers from keyboard-interactive callback " +
                    std::to_string(answers.size()) + " (expected " +
                    std::to_string(req.questions.size()) + ")");
      SecretWriter response;
      response.byte(kMsgUserauthInfoResponse).uint32(uint32_t(answers.size()));
      for (const auto& a : answers) response.string(std::string_view(a.data(), a.size()));
      VX_TRY_VOID(ctx.send(Bytes(response.bytes().begin(), response.bytes().end())));
    }
  }

 private:
  KeyboardInteractiveCallback answer_;
};

}  // namespace

AuthMethodPtr keyboardInteractiveMethod(KeyboardInteractiveCallback answer) {
  return std::make_shared<KeyboardInteractiveMethod>(std::move(answer));
}

}  // namespace vx::ssh
