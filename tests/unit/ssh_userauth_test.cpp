// The authentication machinery against a scripted server: the service request with its
// extension information, the reply waits, the "password" method on the wire, and the method
// loop's rules (attempted and continue lists, partial success, errors, disconnects).
#include <gtest/gtest.h>

#include <deque>

#include "ssh/userauth.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {
namespace {

// An AuthContext that hands out queued replies front-first and records every payload it is given.
// Tests fill `replies` before calling the code under test; `sent` is inspected afterwards.
class ScriptedServer : public AuthContext {
 public:
  // Each entry may be an error rather than a message, which lets a case put a disconnect where a
  // reply would be.
  std::deque<Result<Bytes>> replies;
  std::vector<Bytes> sent;
  std::string userName = "alice";
  Bytes session = toBytes("session");

  const std::string& user() const override { return userName; }
  ByteView sessionId() const override { return session; }
  std::optional<std::string> serverSigAlgs() const override { return std::nullopt; }
  Result<void> send(Bytes payload) override {
    sent.push_back(std::move(payload));
    return {};
  }
  Result<Bytes> receive() override {
    // Once the script runs out, receiving fails with the EOF error, which the "connection gone"
    // case expects as the text "EOF".
    if (replies.empty()) return fail(eofError());
    auto m = std::move(replies.front());
    replies.pop_front();
    return m;
  }
  // The method names of the USERAUTH_REQUESTs sent, in order.
  std::vector<std::string> requestedMethods() const {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      Reader r(m);
      if (r.byte() != kMsgUserauthRequest) continue;
      // The two skipped strings are the user name and the service name, so the third string is the
      // method name; the password test shows this layout.
      r.text();
      r.text();
      out.emplace_back(r.text());
    }
    return out;
  }
};

// Builds a failure reply: the type byte, the name-list of methods that can continue, then the
// partial-success boolean.
Bytes failure(std::vector<std::string> methods, bool partial = false) {
  Writer w;
  w.byte(kMsgUserauthFailure).nameList(methods).boolean(partial);
  return w.take();
}
// A success reply is the type byte alone.
Bytes success() { return {kMsgUserauthSuccess}; }
Bytes banner() {
  Writer w;
  // The banner's text is followed by an empty language tag.
  w.byte(kMsgUserauthBanner).string("Welcome\n").string("");
  return w.take();
}
Bytes extInfo(std::vector<std::pair<std::string, std::string>> pairs) {
  Writer w;
  // Type 7, a uint32 count, then that many name/value string pairs; an empty list gives the type
  // and a zero count.
  w.byte(7).uint32(uint32_t(pairs.size()));
  for (auto& [n, v] : pairs) w.string(n).string(v);
  return w.take();
}
Bytes serviceAccept() {
  Writer w;
  w.byte(6).string("ssh-userauth");
  return w.take();
}
// A Disconnect-kind error; the loop test checks that this kind still holds on what runUserAuth
// returns.
Error disconnect() { return Error("ssh: disconnect, reason 2: bye", ErrorKind::Disconnect, 2u); }

// A method whose attempts the test scripts: each attempt sends a request with the method's
// name and returns the next scripted result.
class ScriptedMethod : public AuthMethod {
 public:
  ScriptedMethod(std::string name, std::deque<Result<AuthOutcome>> results)
      : name_(std::move(name)), results_(std::move(results)) {}
  std::string name() const override { return name_; }
  Result<AuthOutcome> attempt(AuthContext& ctx) override {
    (void)ctx.send(beginAuthRequest(ctx.user(), name_));
    ++attempts;
    // Methods scripted with an empty deque are the ones a case expects never to be tried.
    if (results_.empty()) return fail("no more scripted results");
    auto r = std::move(results_.front());
    results_.pop_front();
    return r;
  }
  int attempts = 0;

 private:
  std::string name_;
  std::deque<Result<AuthOutcome>> results_;
};

AuthOutcome failed(std::vector<std::string> canContinue, bool partial = false) {
  AuthOutcome o;
  o.continueMethods = std::move(canContinue);
  o.partialSuccess = partial;
  return o;
}
AuthOutcome succeeded() {
  AuthOutcome o;
  o.success = true;
  return o;
}
// Unlike failed({}), which carries an empty continue list, this outcome has no list at all. The
// loop keeps the previous list for it ("key not accepted keeps the list") but ends on an empty
// one.
AuthOutcome notAccepted() { return AuthOutcome{}; }  // no failure reply of its own

// Each case sends exactly one service request before any reply is read, whatever the replies are.
// The result is the server-sig-algs value from an extension-information message that comes before
// the accept, or nullopt when there is no such value.
TEST(UserAuthTest, ServiceRequestReadsExtensionInformationFirst) {
  struct Case {
    const char* name;
    std::vector<Result<Bytes>> replies;
    std::optional<std::string> sigAlgs;
    const char* error;
  };
  // Dropping the value's last byte leaves the message one byte short, which must fail as a parse
  // error naming type 7.
  Bytes truncated = extInfo({{"server-sig-algs", "x"}});
  truncated.pop_back();
  std::vector<Case> cases = {
      {"accept alone", {serviceAccept()}, std::nullopt, nullptr},
      {"ext-info then accept",
       {extInfo({{"delay-compression", "a,b"}, {"server-sig-algs", "ssh-ed25519,rsa-sha2-512"}}),
        serviceAccept()},
       "ssh-ed25519,rsa-sha2-512",
       nullptr},
      {"ext-info without the algorithms", {extInfo({{"no-flow-control", "p"}}), serviceAccept()},
       std::nullopt, nullptr},
      {"malformed ext-info", {truncated, serviceAccept()}, std::nullopt,
       "ssh: parse error in message type 7"},
      {"something else", {failure({"password"})}, std::nullopt,
       "ssh: unexpected message type 51 (expected 6)"},
      {"two ext-infos", {extInfo({}), extInfo({})}, std::nullopt,
       "ssh: unexpected message type 7 (expected 6)"},
      {"connection gone", {}, std::nullopt, "EOF"},
  };
  for (auto& c : cases) {
    ScriptedServer s;
    for (auto& r : c.replies) s.replies.push_back(std::move(r));
    auto got = requestUserAuthService(s);
    ASSERT_EQ(s.sent.size(), 1u);
    Reader r(s.sent[0]);
    EXPECT_EQ(r.byte(), 5);
    EXPECT_EQ(r.text(), "ssh-userauth");
    EXPECT_TRUE(r.done());
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.sigAlgs) << c.name;
    }
  }
}

// awaitAuthReply skips any number of banners and at most one extension-information message. A
// failure reply becomes an outcome without success; any other type is an error unless a buffer is
// given for it.
TEST(UserAuthTest, ReplyWaitSkipsBannersAndOneExtensionInformation) {
  struct Case {
    const char* name;
    std::vector<Bytes> replies;
    bool success;
    const char* error;
  };
  std::vector<Case> cases = {
      {"banners then success", {banner(), banner(), success()}, true, nullptr},
      {"one ext-info then failure", {extInfo({}), banner(), failure({"password"})}, false, nullptr},
      {"second ext-info", {extInfo({}), extInfo({}), success()}, false,
       "ssh: unexpected message type 7 (expected 52)"},
      {"password change request", {Bytes{60, 0, 0, 0, 0}}, false,
       "ssh: unexpected message type 60 (expected 52)"},
      {"malformed failure", {Bytes{51, 0, 0}}, false, "ssh: parse error in message type 51"},
  };
  for (auto& c : cases) {
    ScriptedServer s;
    for (auto& r : c.replies) s.replies.push_back(std::move(r));
    auto got = awaitAuthReply(s, kMsgUserauthSuccess);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->success, c.success) << c.name;
    // A failure outcome must carry the server's continue list exactly.
    if (!c.success) {
      ASSERT_TRUE(got->continueMethods.has_value());
      EXPECT_EQ(*got->continueMethods, std::vector<std::string>{"password"});
    }
  }
  // With a place for it, another message is handed back instead of failing.
  ScriptedServer s;
  s.replies.push_back(banner());
  s.replies.push_back(Bytes{60, 1, 2});
  Bytes other;
  // When a buffer is passed, the unexpected type-60 message after the banner is copied into
  // `other` byte for byte. The outcome then has neither success nor a continue list.
  auto got = awaitAuthReply(s, kMsgUserauthInfoRequest, &other);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->success);
  EXPECT_FALSE(got->continueMethods.has_value());
  EXPECT_EQ(other, (Bytes{60, 1, 2}));
}

TEST(UserAuthTest, PasswordRequestOnTheWire) {
  ScriptedServer s;
  s.replies.push_back(success());
  auto method = passwordMethod(SecretString("pa ss\xc3\xa9"));
  EXPECT_EQ(method->name(), "password");
  auto got = method->attempt(s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->success);
  ASSERT_EQ(s.sent.size(), 1u);
  Reader r(s.sent[0]);
  EXPECT_EQ(r.byte(), kMsgUserauthRequest);
  EXPECT_EQ(r.text(), "alice");
  EXPECT_EQ(r.text(), "ssh-connection");
  EXPECT_EQ(r.text(), "password");
  // The false boolean marks a plain login rather than a password change. The password string must
  // come through with its space and non-ASCII bytes unchanged.
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.text(), "pa ss\xc3\xa9");
  EXPECT_TRUE(r.done());
}

struct LoopCase {
  const char* name;
  // Every case's wantRequests starts with "none", so this script answers the loop's first request.
  std::vector<Result<Bytes>> noneReplies;  // what the server answers to "none"
  // Methods of the program's list with their scripted results.
  std::vector<std::pair<std::string, std::deque<Result<AuthOutcome>>>> methods;
  std::vector<std::string> wantRequests;  // method names requested, in order
  // Holds the full error text that is expected.
  std::string error;                      // empty: success
};

// Cases trace the loop's rules. Methods are tried in the program's order, and only if the latest
// continue list names them. An attempt that ends in partial success is not listed as attempted. A
// later method drops an earlier error, while the last error replaces the "unable" text. A
// disconnect stops at once.
TEST(UserAuthTest, MethodLoopFollowsTheListsAndOrder) {
  const char* unable = "ssh: unable to authenticate, attempted methods %s, no supported methods remain";
  auto unableWith = [&](const char* list) {
    std::string s = unable;
    // For example, "[none password]" replaces the two-character "%s", giving the attempted-methods
    // list in the order the methods were tried.
    return s.replace(s.find("%s"), 2, list);
  };
  std::string noneOnly = unableWith("[none]");
  std::string allThree = unableWith("[none password keyboard-interactive]");
  std::string nonePassword = unableWith("[none password]");
  std::string noneKey = unableWith("[none publickey]");
  std::vector<LoopCase> cases = {
      {"none accepted", {success()}, {{"password", {}}}, {"none"}, ""},
      {"password after none",
       {failure({"publickey", "password", "keyboard-interactive"})},
       {{"password", {succeeded()}}, {"keyboard-interactive", {}}},
       {"none", "password"},
       ""},
      {"server order plays no part",
       {failure({"keyboard-interactive", "password"})},
       {{"password", {failed({"keyboard-interactive", "password"})}},
        {"keyboard-interactive", {succeeded()}}},
       {"none", "password", "keyboard-interactive"},
       ""},
      {"wrong password then wrong answers",
       {failure({"password", "keyboard-interactive"})},
       {{"password", {failed({"password", "keyboard-interactive"})}},
        {"keyboard-interactive", {failed({"password", "keyboard-interactive"})}}},
       {"none", "password", "keyboard-interactive"},
       allThree},
      {"only publickey offered", {failure({"publickey"})},
       {{"password", {}}, {"keyboard-interactive", {}}}, {"none"}, noneOnly},
      {"only keyboard-interactive: password skipped",
       {failure({"keyboard-interactive"})},
       {{"password", {}}, {"keyboard-interactive", {succeeded()}}},
       {"none", "keyboard-interactive"},
       ""},
      {"partial success is not a failure but lists only password",
       {failure({"publickey"})},
       {{"publickey", {failed({"password"}, true)}}},
       {"none", "publickey"},
       noneOnly},
      {"partial success then the next factor",
       {failure({"publickey"})},
       {{"publickey", {failed({"password"}, true)}}, {"password", {succeeded()}}},
       {"none", "publickey", "password"},
       ""},
      {"key not accepted keeps the list",
       {failure({"publickey", "password"})},
       {{"publickey", {notAccepted()}}, {"password", {failed({"publickey", "password"})}}},
       {"none", "publickey", "password"},
       unableWith("[none publickey password]")},
      {"an empty continue list ends the loop",
       {failure({"password", "keyboard-interactive"})},
       {{"password", {failed({})}}, {"keyboard-interactive", {}}},
       {"none", "password"},
       nonePassword},
      {"an error is dropped when another method follows",
       {failure({"password", "keyboard-interactive"})},
       {{"password", {fail("ssh: something odd")}}, {"keyboard-interactive", {succeeded()}}},
       {"none", "password", "keyboard-interactive"},
       ""},
      {"the last error is reported when nothing follows",
       {failure({"password", "keyboard-interactive"})},
       {{"password", {failed({"password", "keyboard-interactive"})}},
        {"keyboard-interactive", {fail("ssh: unexpected message type 51 (expected 60)")}}},
       {"none", "password", "keyboard-interactive"},
       "ssh: unexpected message type 51 (expected 60)"},
      {"a disconnect ends it at once",
       {failure({"password", "keyboard-interactive"})},
       {{"password", {fail(disconnect())}}, {"keyboard-interactive", {succeeded()}}},
       {"none", "password"},
       "ssh: disconnect, reason 2: bye"},
      {"a disconnect instead of the reply to none", {fail(disconnect())},
       {{"password", {}}}, {"none"}, "ssh: disconnect, reason 2: bye"},
      {"no methods at all", {failure({"password"})}, {}, {"none"}, noneOnly},
      {"publickey refused", {failure({"publickey", "password"})},
       {{"publickey", {failed({"publickey", "password"})}}}, {"none", "publickey"},
       noneKey},
  };
  for (auto& c : cases) {
    ScriptedServer s;
    for (auto& r : c.noneReplies) s.replies.push_back(std::move(r));
    AuthMethods methods;
    for (auto& [name, results] : c.methods)
      methods.push_back(std::make_shared<ScriptedMethod>(name, results));
    auto got = runUserAuth(s, methods);
    // Requests are compared even when an error is expected, so an extra or missing attempt fails
    // the case.
    EXPECT_EQ(s.requestedMethods(), c.wantRequests) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      // A disconnect must keep its kind through the loop, not only its text.
      if (c.error.find("disconnect") != std::string::npos) {
        EXPECT_TRUE(got.error().is(ErrorKind::Disconnect)) << c.name;
      }
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    }
  }
}

}  // namespace
}  // namespace vx::ssh
