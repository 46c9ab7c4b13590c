// The method list and its questions (password, key passphrase) and the keyboard-interactive
// answer routine, with standard input scripted chunk by chunk and standard output captured.
#include <gtest/gtest.h>

#include <deque>

#include "auth/answer_routine.hpp"
#include "auth/authentication.hpp"
#include "auth_test_support.hpp"
#include "ssh/wire.hpp"

using namespace vx;
using namespace vx::auth;
using namespace authtest;

namespace {

// Standard input that is no console: each read returns the next chunk (as a terminal in line
// mode returns one line), then end of input, or a read error once the chunks run out.
class ScriptedStdin : public platform::StdinFile {
 public:
  std::deque<std::string> chunks;
  bool failAtEnd = false;
  int reads = 0;

  intptr_t handle() const override { return -1; }
  Result<size_t> read(uint8_t* buf, size_t n) override {
    ++reads;
    if (chunks.empty()) {
      if (failAtEnd) return fail("read /dev/stdin: input/output error");
      return size_t(0);
    }
    std::string& c = chunks.front();
    size_t k = std::min(n, c.size());
    std::copy_n(c.begin(), k, buf);
    c.erase(0, k);
    if (c.empty()) chunks.pop_front();
    return k;
  }
};

// The password the "password" method sends, seen through a fake server.
class CapturingServer : public ssh::AuthContext {
 public:
  std::vector<Bytes> sent;
  std::string name = "u";
  Bytes session;
  const std::string& user() const override { return name; }
  ByteView sessionId() const override { return session; }
  std::optional<std::string> serverSigAlgs() const override { return std::nullopt; }
  Result<void> send(Bytes p) override {
    sent.push_back(std::move(p));
    return {};
  }
  Result<Bytes> receive() override { return Bytes{ssh::kMsgUserauthSuccess}; }
};

std::string sentPassword(ssh::AuthMethod& method) {
  CapturingServer server;
  EXPECT_TRUE(method.attempt(server));
  EXPECT_EQ(server.sent.size(), 1u);
  ssh::Reader r(server.sent.at(0));
  r.byte();
  r.text();
  r.text();
  EXPECT_EQ(r.text(), "password");
  EXPECT_FALSE(r.boolean());
  return std::string(r.text());
}

std::vector<std::string> names(const ssh::AuthMethods& methods) {
  std::vector<std::string> out;
  for (const auto& m : methods) out.push_back(m->name());
  return out;
}

const std::string kPass = "pass phrase";

const std::string& encryptedKey() {
  return toolKey("enc-ed25519", "ssh-keygen -q -a 2 -C '' -N '" + kPass + "' -t ed25519 -f \"$K\"");
}
const std::string& plainKey() {
  return toolKey("plain-ed25519", "ssh-keygen -q -C '' -N '' -t ed25519 -f \"$K\"");
}

}  // namespace

TEST(Authentication, PasswordList) {
  struct Case {
    const char* name;
    std::string option;
    std::deque<std::string> input;
    const char* prompt;
    const char* password;
  } cases[] = {
      {"option used unchanged", "  secret  ", {}, "", "  secret  "},
      {"asked when the option is empty", "", {"  typed secret \r\n", "rest\n"}, "Password: ",
       "typed secret"},
      {"end of input gives an empty password", "", {}, "Password: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStdin in;
    in.chunks = c.input;
    platform::StringOutput out;
    auto methods = authentication(in, out, "", c.option);
    ASSERT_TRUE(methods) << methods.error().text();
    EXPECT_EQ(names(*methods), (std::vector<std::string>{"password", "keyboard-interactive"}));
    EXPECT_EQ(out.text, c.prompt);
    EXPECT_EQ(sentPassword(*(*methods)[0]), c.password);
  }
  ScriptedStdin broken;
  broken.failAtEnd = true;
  platform::StringOutput out;
  auto methods = authentication(broken, out, "", "");
  ASSERT_FALSE(methods);
  EXPECT_EQ(methods.error().text(), "read /dev/stdin: input/output error");
}

TEST(Authentication, KeyList) {
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    std::deque<std::string> input;
    const char* prompt;
    std::string error;  // empty: one "publickey" method
  } cases[] = {
      {"plain key, no question, password unused", plainKey(), "unused", {"never read\n"}, "", ""},
      {"encrypted key, right passphrase", encryptedKey(), "", {kPass + "\n"},
       "Private key passphrase: ", ""},
      {"encrypted key, wrong passphrase", encryptedKey(), "", {"guess\n", kPass + "\n"},
       "Private key passphrase: ", "unlock private key: x509: decryption password incorrect"},
      {"encrypted key, end of input", encryptedKey(), "", {}, "Private key passphrase: ",
       "unlock private key: bcrypt_pbkdf: empty password"},
      {"missing file", tempDir() + "/no-such-key", "", {}, "",
       "read private key: open " + tempDir() + "/no-such-key: No such file or directory"},
      {"not a key", writeFile("not-a-key", "hello\n"), "", {}, "",
       "parse private key: ssh: no key found"},
      {"endless file", "/dev/zero", "", {}, "",
       "read private key: read /dev/zero: file is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStdin in;
    in.chunks = c.input;
    platform::StringOutput out;
    auto methods = authentication(in, out, c.path, c.password);
    EXPECT_EQ(out.text, c.prompt);
    if (!c.error.empty()) {
      ASSERT_FALSE(methods);
      EXPECT_EQ(methods.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(methods) << methods.error().text();
    EXPECT_EQ(names(*methods), std::vector<std::string>{"publickey"});
    if (!c.input.empty() && *c.prompt == 0) { EXPECT_EQ(in.reads, 0); }  // nothing was asked
  }
  ScriptedStdin broken;
  broken.failAtEnd = true;
  platform::StringOutput out;
  auto methods = authentication(broken, out, encryptedKey(), "");
  ASSERT_FALSE(methods);
  EXPECT_EQ(methods.error().text(), "read /dev/stdin: input/output error");
}

TEST(AnswerRoutine, QuestionsAndAnswers) {
  ScriptedStdin in;
  // One chunk per read, as a terminal in line mode delivers them.
  in.chunks = {"  visible answer \n", " hidden answer \n", "second visible\n"};
  platform::StringOutput out;
  auto answer = answerRoutine(in, out);
  auto answers = answer("name is not shown", "Please answer.",
                        {"Visible: ", "Hidden: ", "Again: "}, {true, false, true});
  ASSERT_TRUE(answers) << answers.error().text();
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ((*answers)[0], "visible answer");
  EXPECT_EQ((*answers)[1], "hidden answer");  // a pipe's secret is trimmed too
  EXPECT_EQ((*answers)[2], "second visible");
  EXPECT_EQ(out.text, "Please answer.\nVisible: Hidden: Again: ");

  // An instruction with no questions: shown, and nothing read.
  platform::StringOutput out2;
  ScriptedStdin idle;
  idle.chunks = {"unused\n"};
  auto none = answerRoutine(idle, out2)("", "Just so you know", {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(out2.text, "Just so you know\n");
  EXPECT_EQ(idle.reads, 0);

  // No instruction: nothing but the question.
  platform::StringOutput out3;
  ScriptedStdin one;
  one.chunks = {"x\n"};
  auto single = answerRoutine(one, out3)("", "", {"Q: "}, {true});
  ASSERT_TRUE(single);
  EXPECT_EQ(out3.text, "Q: ");
}

TEST(AnswerRoutine, ReadersPerRequestAndErrors) {
  // A pipe written all at once: the request's reader takes every line in its first fill, so
  // a hidden question after it (with its own reader) meets end of input.
  ScriptedStdin piped;
  piped.chunks = {"first\nsecond\n"};
  platform::StringOutput out;
  auto answers = answerRoutine(piped, out)("", "", {"A: ", "B: "}, {true, false});
  ASSERT_TRUE(answers);
  EXPECT_EQ((*answers)[0], "first");
  EXPECT_EQ((*answers)[1], "");

  // The next request makes a new reader: what the previous one held is gone.
  ScriptedStdin twoRequests;
  twoRequests.chunks = {"one\ntwo\n", "three\n"};
  auto r1 = answerRoutine(twoRequests, out)("", "", {"1: "}, {true});
  auto r2 = answerRoutine(twoRequests, out)("", "", {"2: "}, {true});
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ((*r1)[0], "one");
  EXPECT_EQ((*r2)[0], "three");

  ScriptedStdin broken;
  broken.failAtEnd = true;
  auto failed = answerRoutine(broken, out)("", "", {"A: "}, {true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read /dev/stdin: input/output error");
  auto failedHidden = answerRoutine(broken, out)("", "", {"A: "}, {false});
  ASSERT_FALSE(failedHidden);
  EXPECT_EQ(failedHidden.error().text(), "read /dev/stdin: input/output error");
}
