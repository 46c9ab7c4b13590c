// The keyboard-interactive and publickey methods against a scripted server (a fake
// authentication context): what they send, how they read each reply, and their error texts.
#include <gtest/gtest.h>

#include <deque>

#include "auth/private_key.hpp"
#include "auth_test_support.hpp"
#include "ssh/auth_methods.hpp"
#include "ssh/wire.hpp"

using namespace vx;
using namespace vx::ssh;
using namespace authtest;

namespace {

class ScriptedServer : public AuthContext {
 public:
  std::deque<Bytes> replies;
  std::vector<Bytes> sent;
  std::optional<std::string> sigAlgs;
  std::string userName = "alice";
  Bytes session = toBytes("session-identifier");

  const std::string& user() const override { return userName; }
  ByteView sessionId() const override { return session; }
  std::optional<std::string> serverSigAlgs() const override { return sigAlgs; }
  Result<void> send(Bytes payload) override {
    sent.push_back(std::move(payload));
    return {};
  }
  Result<Bytes> receive() override {
    if (replies.empty()) return fail("scripted server has nothing more to say");
    Bytes m = std::move(replies.front());
    replies.pop_front();
    return m;
  }
};

Bytes failure(std::vector<std::string> methods, bool partial = false) {
  Writer w;
  w.byte(kMsgUserauthFailure).nameList(methods).boolean(partial);
  return w.take();
}
Bytes success() { return {kMsgUserauthSuccess}; }
Bytes banner() {
  Writer w;
  w.byte(kMsgUserauthBanner).string("Welcome\n").string("");
  return w.take();
}
Bytes extInfo() {
  Writer w;
  w.byte(7).uint32(1).string("server-sig-algs").string("ssh-ed25519");
  return w.take();
}

struct Question {
  std::string text;
  bool echo;
};
Bytes infoRequest(const std::string& name, const std::string& instruction,
                  const std::vector<Question>& questions) {
  Writer w;
  w.byte(kMsgUserauthInfoRequest).string(name).string(instruction).string("");
  w.uint32(uint32_t(questions.size()));
  for (const auto& q : questions) w.string(q.text).boolean(q.echo);
  return w.take();
}

struct Call {
  std::string name, instruction;
  std::vector<std::string> questions;
  std::vector<bool> echoes;
};

// A callback that records its calls and answers "answer-<n>" to question n.
KeyboardInteractiveCallback recorder(std::vector<Call>& calls) {
  return [&calls](const std::string& name, const std::string& instruction,
                  const std::vector<std::string>& questions,
                  const std::vector<bool>& echoes) -> Result<std::vector<SecretString>> {
    calls.push_back({name, instruction, questions, echoes});
    std::vector<SecretString> answers;
    for (size_t i = 0; i < questions.size(); ++i)
      answers.emplace_back("answer-" + std::to_string(i));
    return answers;
  };
}

std::vector<std::string> responseAnswers(const Bytes& msg) {
  Reader r(msg);
  EXPECT_EQ(r.byte(), kMsgUserauthInfoResponse);
  uint32_t n = r.uint32();
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(r.text());
  EXPECT_TRUE(r.done());
  return out;
}

}  // namespace

TEST(KeyboardInteractive, AsksEveryRequestUntilTheServerDecides) {
  ScriptedServer server;
  server.replies = {
      banner(),
      infoRequest("Login", "Answer two", {{"User: ", true}, {"Code: ", false}}),
      extInfo(),
      infoRequest("", "", {}),
      infoRequest("", "One more", {{"PIN: ", false}}),
      success(),
  };
  std::vector<Call> calls;
  auto method = keyboardInteractiveMethod(recorder(calls));
  EXPECT_EQ(method->name(), "keyboard-interactive");
  auto out = method->attempt(server);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->success);

  ASSERT_EQ(server.sent.size(), 4u);
  Reader req(server.sent[0]);
  EXPECT_EQ(req.byte(), kMsgUserauthRequest);
  EXPECT_EQ(req.text(), "alice");
  EXPECT_EQ(req.text(), "ssh-connection");
  EXPECT_EQ(req.text(), "keyboard-interactive");
  EXPECT_EQ(req.text(), "");  // language
  EXPECT_EQ(req.text(), "");  // submethods
  EXPECT_TRUE(req.done());

  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "Login");
  EXPECT_EQ(calls[0].instruction, "Answer two");
  EXPECT_EQ(calls[0].questions, (std::vector<std::string>{"User: ", "Code: "}));
  EXPECT_EQ(calls[0].echoes, (std::vector<bool>{true, false}));
  EXPECT_TRUE(calls[1].questions.empty());
  EXPECT_EQ(calls[2].questions, std::vector<std::string>{"PIN: "});
  EXPECT_EQ(responseAnswers(server.sent[1]), (std::vector<std::string>{"answer-0", "answer-1"}));
  EXPECT_TRUE(responseAnswers(server.sent[2]).empty());
  EXPECT_EQ(responseAnswers(server.sent[3]), std::vector<std::string>{"answer-0"});
}

TEST(KeyboardInteractive, HowAttemptsEnd) {
  std::vector<Call> calls;
  struct Case {
    const char* name;
    std::deque<Bytes> replies;
    const char* error;  // nullptr: an outcome
    bool success = false, partial = false;
    std::vector<std::string> continueMethods = {};
  } cases[] = {
      {"refused after a question", {infoRequest("", "", {{"Q", true}}), failure({"password"})},
       nullptr, false, false, {"password"}},
      {"refused before any question", {failure({"password", "publickey"})},
       "ssh: unexpected message type 51 (expected 60)"},
      {"partial success before any question", {banner(), failure({"password"}, true)}, nullptr,
       false, true, {"password"}},
      {"success without a question", {success()}, nullptr, true},
      {"a second extension message", {extInfo(), extInfo()},
       "ssh: unexpected message type 7 (expected 60)"},
      {"another message", {Bytes{kMsgUserauthInfoResponse, 0, 0, 0, 0}},
       "ssh: unexpected message type 61 (expected 60)"},
      {"question cut short", {Bytes{kMsgUserauthInfoRequest, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 'a'}},
       "ssh: prompt format error"},
      {"echo flag missing", {[] {
         Writer w;
         w.byte(kMsgUserauthInfoRequest).string("").string("").string("").uint32(1).string("Q");
         return w.take();
       }()},
       "ssh: prompt format error"},
      {"more pairs than declared", {[] {
         Writer w;
         w.byte(kMsgUserauthInfoRequest).string("").string("").string("").uint32(1);
         w.string("Q").boolean(true).string("R").boolean(false);
         return w.take();
       }()},
       "ssh: extra data following keyboard-interactive pairs"},
      {"header cut short", {Bytes{kMsgUserauthInfoRequest, 0, 0}},
       "ssh: parse error in message type 60"},
      {"huge declared count", {[] {
         Writer w;
         w.byte(kMsgUserauthInfoRequest).string("").string("").string("").uint32(0xffffffff);
         return w.take();
       }()},
       "ssh: prompt format error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.replies = c.replies;
    auto out = keyboardInteractiveMethod(recorder(calls))->attempt(server);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->success, c.success);
    EXPECT_EQ(out->partialSuccess, c.partial);
    if (!c.success) { EXPECT_EQ(out->continueMethods, c.continueMethods); }
  }
}

TEST(KeyboardInteractive, CallbackFaults) {
  ScriptedServer server;
  server.replies = {infoRequest("", "", {{"A", true}, {"B", false}})};
  auto tooFew = keyboardInteractiveMethod(
      [](auto&, auto&, auto&, auto&) -> Result<std::vector<SecretString>> {
        return std::vector<SecretString>{SecretString("only one")};
      });
  auto out = tooFew->attempt(server);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "ssh: incorrect number of answers from keyboard-interactive callback 1 (expected 2)");
  EXPECT_EQ(server.sent.size(), 1u);  // no response sent

  ScriptedServer server2;
  server2.replies = {infoRequest("", "", {{"A", true}})};
  auto broken = keyboardInteractiveMethod(
      [](auto&, auto&, auto&, auto&) -> Result<std::vector<SecretString>> {
        return fail("read secret", ErrorKind::None);
      });
  out = broken->attempt(server2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "read secret");
  EXPECT_EQ(server2.sent.size(), 1u);
}

namespace {

SignerPtr toolSigner(const char* name, const std::string& args) {
  const std::string& path = toolKey(name, "ssh-keygen -q -N '' -C '' -f \"$K\" " + args);
  auto signer = auth::parsePrivateKey(readFile(path));
  EXPECT_TRUE(signer) << signer.error().text();
  return signer ? *signer : nullptr;
}
SignerPtr rsaSigner() { return toolSigner("rsa", "-t rsa -b 2048"); }
SignerPtr ed25519Signer() { return toolSigner("ed25519", "-t ed25519"); }

Bytes pkOk(std::string_view algorithm, ByteView blob) {
  Writer w;
  w.byte(kMsgUserauthInfoRequest).string(algorithm).string(blob);
  return w.take();
}

struct PublicKeyRequest {
  bool signed_ = false;
  std::string algorithm;
  Bytes blob;
  Bytes signature;
};
PublicKeyRequest readRequest(const Bytes& msg) {
  Reader r(msg);
  EXPECT_EQ(r.byte(), kMsgUserauthRequest);
  EXPECT_EQ(r.text(), "alice");
  EXPECT_EQ(r.text(), "ssh-connection");
  EXPECT_EQ(r.text(), "publickey");
  PublicKeyRequest req;
  req.signed_ = r.boolean();
  req.algorithm = std::string(r.text());
  ByteView blob = r.string();
  req.blob.assign(blob.begin(), blob.end());
  if (req.signed_) {
    ByteView sig = r.string();
    req.signature.assign(sig.begin(), sig.end());
  }
  EXPECT_TRUE(r.done());
  return req;
}

}  // namespace

TEST(PublicKey, AlgorithmChoice) {
  SignerPtr rsa = rsaSigner(), ed = ed25519Signer();
  ASSERT_TRUE(rsa && ed);
  struct Case {
    SignerPtr signer;
    std::optional<std::string> sigAlgs;
    const char* chosen;
  } cases[] = {
      {rsa, std::nullopt, "ssh-rsa"},
      {rsa, "rsa-sha2-512,ssh-ed25519", "rsa-sha2-512"},
      {rsa, "ssh-rsa,rsa-sha2-512,rsa-sha2-256", "rsa-sha2-256"},  // our order, not theirs
      {rsa, "ssh-ed25519,ecdsa-sha2-nistp256", "ssh-rsa"},
      {rsa, "", "ssh-rsa"},
      {ed, std::nullopt, "ssh-ed25519"},
      {ed, "rsa-sha2-256", "ssh-ed25519"},
      {ed, "rsa-sha2-256,ssh-ed25519", "ssh-ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chosen) + " from " + c.sigAlgs.value_or("<none>"));
    EXPECT_EQ(choosePublicKeyAlgorithm(*c.signer, c.sigAlgs), c.chosen);
    // And the query on the wire carries it.
    ScriptedServer server;
    server.sigAlgs = c.sigAlgs;
    server.replies = {failure({"publickey"})};
    ASSERT_TRUE(publicKeyMethod(c.signer)->attempt(server));
    ASSERT_EQ(server.sent.size(), 1u);
    EXPECT_EQ(readRequest(server.sent[0]).algorithm, c.chosen);
  }
}

TEST(PublicKey, QueryThenSignedRequest) {
  for (SignerPtr signer : {rsaSigner(), ed25519Signer()}) {
    ASSERT_TRUE(signer);
    Bytes blob = signer->publicKey()->marshal();
    ScriptedServer server;
    server.sigAlgs = "rsa-sha2-512,ssh-ed25519";
    std::string algorithm = choosePublicKeyAlgorithm(*signer, server.sigAlgs);
    server.replies = {banner(), pkOk(algorithm, blob), banner(), extInfo(), success()};
    auto method = publicKeyMethod(signer);
    EXPECT_EQ(method->name(), "publickey");
    auto out = method->attempt(server);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(out->success);
    ASSERT_EQ(server.sent.size(), 2u);
    PublicKeyRequest query = readRequest(server.sent[0]);
    EXPECT_FALSE(query.signed_);
    EXPECT_EQ(query.algorithm, algorithm);
    EXPECT_EQ(query.blob, blob);
    PublicKeyRequest request = readRequest(server.sent[1]);
    EXPECT_TRUE(request.signed_);
    EXPECT_EQ(request.algorithm, algorithm);
    EXPECT_EQ(request.blob, blob);

    // The signature covers the session identifier and the request as RFC 4252 lays it out.
    Writer data;
    data.string(server.session).byte(kMsgUserauthRequest).string("alice").string("ssh-connection")
        .string("publickey").boolean(true).string(algorithm).string(blob);
    auto sig = parseSignature(request.signature);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->format, algorithm);
    EXPECT_TRUE(signer->publicKey()->verify(data.bytes(), *sig));
    server.session[0] ^= 1;
    Writer other;
    other.string(server.session).byte(kMsgUserauthRequest).string("alice").string("ssh-connection")
        .string("publickey").boolean(true).string(algorithm).string(blob);
    EXPECT_FALSE(signer->publicKey()->verify(other.bytes(), *sig));
  }
}

TEST(PublicKey, QueryReplies) {
  SignerPtr rsa = rsaSigner(), ed = ed25519Signer();
  ASSERT_TRUE(rsa && ed);
  Bytes blob = rsa->publicKey()->marshal();
  struct Case {
    const char* name;
    std::deque<Bytes> replies;
    bool signs;          // a signed request follows the query
    const char* error;   // nullptr: an outcome
    std::optional<std::vector<std::string>> continueMethods;
  } cases[] = {
      {"refused", {failure({"publickey", "password"})}, false, nullptr, std::nullopt},
      {"PK_OK for another algorithm of this key", {pkOk("rsa-sha2-512", blob), failure({"publickey"})},
       true, nullptr, std::vector<std::string>{"publickey"}},
      {"PK_OK for a foreign algorithm", {pkOk("ssh-ed25519", blob)}, false, nullptr, std::nullopt},
      {"PK_OK for another key", {pkOk("ssh-rsa", ed->publicKey()->marshal())}, false, nullptr,
       std::nullopt},
      {"partial success after the signature", {pkOk("ssh-rsa", blob), failure({"password"}, true)},
       true, nullptr, std::vector<std::string>{"password"}},
      {"extension message during the query", {extInfo()}, false,
       "ssh: unexpected message type 7 (expected 60)", std::nullopt},
      {"success to a query", {success()}, false, "ssh: unexpected message type 52 (expected 60)",
       std::nullopt},
      {"PK_OK cut short", {Bytes{kMsgUserauthInfoRequest, 0, 0, 0, 7, 's'}}, false,
       "ssh: parse error in message type 60", std::nullopt},
      {"password change request after the signature",
       {pkOk("ssh-rsa", blob), Bytes{kMsgUserauthInfoRequest, 0, 0, 0, 0, 0, 0, 0, 0}}, true,
       "ssh: unexpected message type 60 (expected 52)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.replies = c.replies;
    auto out = publicKeyMethod(rsa)->attempt(server);
    EXPECT_EQ(server.sent.size(), c.signs ? 2u : 1u);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(out->success);
    EXPECT_EQ(out->continueMethods, c.continueMethods);
  }
}
