// The SSH layer against a real OpenSSH sshd on loopback: every key exchange method, cipher,
// MAC and host key algorithm that the server speaks, forced one at a time on the server
// side; password authentication and its failure; refusals by the host key check; no common
// cipher; and re-keying in both directions in the middle of a stream of messages.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/socket.hpp"
#include "ssh/client.hpp"
#include "ssh/client_transport.hpp"
#include "ssh/userauth.hpp"
#include "ssh/wire.hpp"
#include "sshd_fixture.hpp"

namespace vx::ssh {
namespace {

using sshdtest::Options;
using sshdtest::Sshd;

// Expands to a bare if statement, so a test that uses it skips itself when the fixture reports
// that no sshd can be run.
#define SKIP_WITHOUT_SSHD()                                              \
  if (!sshdtest::sshdAvailable()) GTEST_SKIP() << "needs root and /usr/sbin/sshd"

struct SeenKeys {
  // Parallel lists with one entry per host key check call, in call order; tests compare sizes to
  // count how many key exchanges reached the host key check.
  std::vector<std::string> hosts, remotes, types;
};

// Records every call before deciding, so a refused key is still counted; when refuse holds a text,
// the check fails with exactly that text, otherwise it accepts. The lambda keeps a reference to
// seen, which must outlive the transport that calls it.
HostKeyCheck recordingCheck(SeenKeys& seen, std::optional<std::string> refuse = {}) {
  return [&seen, refuse](const std::string& host, const std::string& remote,
                         const PublicKey& key) -> Result<void> {
    seen.hosts.push_back(host);
    seen.remotes.push_back(remote);
    seen.types.push_back(key.type());
    if (refuse) return fail(*refuse);
    return {};
  };
}

// Builds a config that offers only the password method, with the fixture's test password unless
// another is given.
ClientConfig passwordConfig(HostKeyCheck check, std::string password = sshdtest::testPassword()) {
  ClientConfig c;
  c.user = sshdtest::kTestUser;
  c.methods = {passwordMethod(SecretString(password.begin(), password.end()))};
  c.hostKeyCheck = std::move(check);
  return c;
}

class EmptyInput : public platform::InputStream {
 public:
  // Returns zero bytes on every read, so the remote command gets no input.
  Result<size_t> read(uint8_t*, size_t) override { return size_t(0); }
};

// Runs "echo ok" on a fresh session: proves channels and data work on the negotiated keys.
void expectCommandRuns(Client& client) {
  // Opens a new channel on the already authenticated client, so this also checks that channel
  // traffic works under the negotiated cipher and MAC.
  auto session = client.newSession();
  ASSERT_TRUE(session) << session.error().text();
  EmptyInput in;
  platform::StringOutput out, err;
  (*session)->bindStreams(&in, &out, &err);
  auto started = (*session)->start("echo ok");
  ASSERT_TRUE(started) << started.error().text();
  auto done = (*session)->wait();
  EXPECT_TRUE(done) << done.error().text();
  EXPECT_EQ(out.text, "ok\n");
  (*session)->close();
}

struct AlgorithmCase {
  std::string label;
  std::map<std::string, std::string> options;
  std::vector<std::string> keys;
  std::vector<std::string> certs;
  // Can differ from the forced algorithm: the rsa-sha2 signature algorithms still present an
  // ssh-rsa key, and the two rsa-sha2 certificate algorithms present an ssh-rsa certificate.
  std::string keyType;  // what the host key check receives
};

// Yields 31 cases: 7 key exchanges, 6 ciphers, 6 MACs paired with aes256-ctr, and 12 host key
// algorithms. Every case except the host key rows serves an ed25519 key.
std::vector<AlgorithmCase> algorithmCases() {
  std::vector<AlgorithmCase> cases;
  for (const char* kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                          "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"})
    cases.push_back({kex, {{"KexAlgorithms", kex}}, {"ed25519"}, {}, "ssh-ed25519"});
  for (const char* cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                             "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr",
                             "aes256-ctr"})
    cases.push_back({cipher, {{"Ciphers", cipher}}, {"ed25519"}, {}, "ssh-ed25519"});
  // The MAC cases pin a CTR cipher, because the gcm and chacha20 ciphers carry their own integrity
  // and would leave the MAC setting unused.
  for (const char* mac : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                          "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-sha1-96"})
    cases.push_back({std::string("aes256-ctr with ") + mac,
                     {{"Ciphers", "aes256-ctr"}, {"MACs", mac}},
                     {"ed25519"},
                     {},
                     "ssh-ed25519"});
  struct HostKeyRow {
    const char* algorithm;
    const char* key;
    bool cert;
    const char* type;
  };
  for (auto row : std::vector<HostKeyRow>{
           {"ssh-ed25519", "ed25519", false, "ssh-ed25519"},
           {"ecdsa-sha2-nistp256", "ecdsa256", false, "ecdsa-sha2-nistp256"},
           {"ecdsa-sha2-nistp384", "ecdsa384", false, "ecdsa-sha2-nistp384"},
           {"ecdsa-sha2-nistp521", "ecdsa521", false, "ecdsa-sha2-nistp521"},
           {"rsa-sha2-256", "rsa", false, "ssh-rsa"},
           {"rsa-sha2-512", "rsa", false, "ssh-rsa"},
           {"ssh-rsa", "rsa", false, "ssh-rsa"},
           {"ssh-dss", "dsa", false, "ssh-dss"},
           {"ssh-ed25519-cert-v01@openssh.com", "ed25519", true, "ssh-ed25519-cert-v01@openssh.com"},
           {"rsa-sha2-256-cert-v01@openssh.com", "rsa", true, "ssh-rsa-cert-v01@openssh.com"},
           {"rsa-sha2-512-cert-v01@openssh.com", "rsa", true, "ssh-rsa-cert-v01@openssh.com"},
           {"ssh-rsa-cert-v01@openssh.com", "rsa", true, "ssh-rsa-cert-v01@openssh.com"},
       }) {
    // The key name goes into keys, and for certificate rows also into certs, so the server
    // presents a certificate built on that key.
    AlgorithmCase c{row.algorithm, {{"HostKeyAlgorithms", row.algorithm}}, {row.key}, {}, row.type};
    if (row.cert) c.certs = {row.key};
    cases.push_back(c);
  }
  return cases;
}

TEST(TransportSshdTest, EveryAlgorithmTheServerSpeaksLogsInAndRunsACommand) {
  SKIP_WITHOUT_SSHD();
  for (const auto& c : algorithmCases()) {
    SCOPED_TRACE(c.label);
    // A fresh server per case, so each case negotiates only the one forced algorithm.
    Sshd sshd(c.options, c.keys, c.certs);
    SeenKeys seen;
    auto client = dial(sshd.address(), passwordConfig(recordingCheck(seen)));
    ASSERT_TRUE(client) << client.error().text() << "\n" << sshd.log();
    // Exactly one call: dial runs only the initial key exchange, which checks the host key once.
    ASSERT_EQ(seen.types.size(), 1u);
    EXPECT_EQ(seen.types[0], c.keyType);
    EXPECT_EQ(seen.hosts[0], sshd.address());
    // Both the host name and the remote address passed to the check are the dialed address here.
    EXPECT_EQ(seen.remotes[0], sshd.address());
    expectCommandRuns(**client);
    (*client)->close();
  }
}

TEST(TransportSshdTest, AuthenticationAndHandshakeFailuresCarryTheirTexts) {
  SKIP_WITHOUT_SSHD();
  // The server allows six authentication attempts.
  Sshd sshd(Options{{"MaxAuthTries", "6"}});
  {
    SeenKeys seen;
    auto client = dial(sshd.address(), passwordConfig(recordingCheck(seen), "wrong password"));
    ASSERT_FALSE(client);
    // The client tries "none" first, then the password; the combined text lists both in that
    // order.
    EXPECT_EQ(client.error().text(),
              "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
              "password], no supported methods remain");
  }
  {
    // The host key check's error ends the handshake unchanged, before authentication.
    SeenKeys seen;
    auto client = dial(sshd.address(), passwordConfig(recordingCheck(seen, "host key was not trusted")));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(), "ssh: handshake failed: host key was not trusted");
    // One recorded call proves the check ran and its refusal stopped the handshake.
    EXPECT_EQ(seen.types.size(), 1u);
  }
  {
    // No methods of ours: only "none" is tried.
    SeenKeys seen;
    ClientConfig c = passwordConfig(recordingCheck(seen));
    c.methods.clear();
    auto client = dial(sshd.address(), c);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(),
              "ssh: handshake failed: ssh: unable to authenticate, attempted methods [none], no "
              "supported methods remain");
  }
}

TEST(TransportSshdTest, ServerWithoutACommonCipherIsNamed) {
  SKIP_WITHOUT_SSHD();
  // The server offers only CBC ciphers, none of which appear in the client's list.
  Sshd sshd(Options{{"Ciphers", "aes128-cbc,3des-cbc"}});
  SeenKeys seen;
  auto client = dial(sshd.address(), passwordConfig(recordingCheck(seen)));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(),
            "ssh: handshake failed: ssh: no common algorithm for client to server cipher; we "
            "offered: [aes128-gcm@openssh.com aes256-gcm@openssh.com "
            "chacha20-poly1305@openssh.com aes128-ctr aes192-ctr aes256-ctr], peer offered: "
            "[aes128-cbc 3des-cbc]");
  // Negotiation fails on the algorithm lists, before any host key reaches the check.
  EXPECT_TRUE(seen.types.empty());
}

// Needs no sshd: a free port has no listener, and the socket error comes back without the ssh
// handshake prefix.
TEST(TransportSshdTest, ClosedPortGivesThePlatformTextUnwrapped) {
  int port = sshdtest::freePort();
  SeenKeys seen;
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto client = dial(address, passwordConfig(recordingCheck(seen), "x"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "dial tcp " + address + ": Connection refused");
}

// ---- re-keying, driven on the transport itself

// Counts the connection-protocol replies the server sends.
class CountingConnection : public ConnectionLayer {
 public:
  explicit CountingConnection(std::atomic<int>& failures) : failures_(failures) {}
  Result<void> handleMessage(ByteView payload) override {
    // Only failure replies are counted, so the tests rely on the server refusing every keepalive
    // request they send.
    if (payload[0] == 82) ++failures_;  // REQUEST_FAILURE
    return {};
  }
  void handleClosed(const Error&) override {}
  Result<std::unique_ptr<Session>> openSession() override { return fail("not here"); }

 private:
  std::atomic<int>& failures_;
};

class PlainAuthContext : public AuthContext {
 public:
  // Routes the user-auth helpers directly over one transport, supplying its session id and the
  // server signature algorithm list.
  explicit PlainAuthContext(ClientTransport& t) : t_(t) {}
  const std::string& user() const override { return user_; }
  ByteView sessionId() const override { return t_.sessionId(); }
  std::optional<std::string> serverSigAlgs() const override { return t_.serverSigAlgs(); }
  Result<void> send(Bytes p) override { return t_.send(std::move(p)); }
  Result<Bytes> receive() override { return t_.receiveAuthMessage(); }

 private:
  ClientTransport& t_;
  std::string user_ = sshdtest::kTestUser;
};

struct LoggedIn {
  std::unique_ptr<ClientTransport> transport;
  std::atomic<int> failures{0};
  SeenKeys seen;
};

std::unique_ptr<LoggedIn> logIn(const Sshd& sshd, uint64_t rekeyAfter) {
  // Heap allocation keeps the addresses of failures and seen fixed; the connection factory and the
  // host key check hold them after this function returns.
  auto out = std::make_unique<LoggedIn>();
  auto sock = platform::dialTcp(sshd.address(), std::chrono::seconds(10));
  EXPECT_TRUE(sock);
  if (!sock) return nullptr;
  TransportOptions opts;
  // A byte count after which the transport starts its own key exchange.
  opts.rekeyAfterBytes = rekeyAfter;
  std::atomic<int>* failures = &out->failures;
  opts.makeConnection = [failures](Transport&) {
    return std::make_unique<CountingConnection>(*failures);
  };
  auto t = ClientTransport::start(std::move(*sock), sshd.address(), recordingCheck(out->seen),
                                  opts);
  EXPECT_TRUE(t) << (t ? "" : t.error().text());
  if (!t) return nullptr;
  out->transport = std::move(*t);
  PlainAuthContext ctx(*out->transport);
  auto svc = requestUserAuthService(ctx);
  EXPECT_TRUE(svc) << (svc ? "" : svc.error().text());
  // OpenSSH announces the signature algorithms it accepts.
  EXPECT_TRUE(svc && svc->has_value());
  const std::string& pw = sshdtest::testPassword();
  auto auth = runUserAuth(ctx, {passwordMethod(SecretString(pw.begin(), pw.end()))});
  EXPECT_TRUE(auth) << (auth ? "" : auth.error().text());
  if (!auth) return nullptr;
  return out;
}

Bytes ignoreMessage(size_t n) {
  Writer w;
  // Each message carries n filler bytes; four per burst send 64 KiB of payload.
  w.byte(2).string(Bytes(n, 0x5a));
  return w.take();
}

Bytes keepalive() {
  Writer w;
  // A global request whose boolean asks the server to reply; the reply is what streamThrough
  // counts.
  w.byte(80).string("keepalive@openssh.com").boolean(true);
  return w.take();
}

// Sends `rounds` bursts of 16 KiB IGNORE messages from `threads` threads, each burst
// followed by a global request that the server must answer; every answer must arrive. The
// senders stay at most a few answers ahead, so the stream is in flight in both directions
// whenever either side starts a key exchange.
void streamThrough(LoggedIn& c, int threads, int rounds) {
  // Shared by all senders; with failures it gives the number of unanswered requests.
  std::atomic<int> requested{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < threads; ++i)
    senders.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 4; ++k) ASSERT_TRUE(c.transport->send(ignoreMessage(16 * 1024)));
        ASSERT_TRUE(c.transport->send(keepalive()));
        ++requested;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Throttle: a sender waits while more than 2 × threads requests are unanswered, or for at
        // most 20 seconds. With 3 threads it pauses once 7 replies are outstanding.
        while (requested - c.failures > 2 * threads && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (auto& t : senders) t.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // After all senders finish, wait up to 20 seconds for the last replies before comparing counts.
  while (c.failures < threads * rounds && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(c.failures.load(), threads * rounds);
}

TEST(TransportSshdTest, OurOwnRekeyingAfterTheVolumeLimitLosesNothing) {
  SKIP_WITHOUT_SSHD();
  for (const char* cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    Sshd sshd(Options{{"Ciphers", cipher}});
    // 256 KiB limit: with about 7.5 MiB streamed, the client should start about 30 exchanges, well
    // above the required five.
    auto c = logIn(sshd, 256 * 1024);
    ASSERT_TRUE(c);
    // 3 threads × 40 rounds × 4 × 16 KiB = 7680 KiB.
    streamThrough(*c, 3, 40);  // about 7.5 MiB
    EXPECT_GE(c->transport->completedKeyExchanges(), 5u);
    // Every later exchange calls the host key check again.
    EXPECT_EQ(c->seen.types.size(), c->transport->completedKeyExchanges());
    c->transport->close();
  }
}

TEST(TransportSshdTest, ServerRekeyingInTheMiddleOfTheStreamLosesNothing) {
  SKIP_WITHOUT_SSHD();
  // The server re-keys every 512 KiB; 5 MiB gives about ten server-started exchanges.
  Sshd sshd(Options{{"RekeyLimit", "512K"}});
  // A 1 GiB limit keeps the client from starting exchanges, so every re-key counted here comes
  // from the server.
  auto c = logIn(sshd, uint64_t(1) << 30);
  ASSERT_TRUE(c);
  // 2 threads × 40 rounds × 64 KiB = 5120 KiB.
  streamThrough(*c, 2, 40);  // about 5 MiB
  EXPECT_GE(c->transport->completedKeyExchanges(), 5u);
  c->transport->close();
}

TEST(TransportSshdTest, RekeyRequestedWhileOtherThreadsSend) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  auto c = logIn(sshd, uint64_t(1) << 30);
  ASSERT_TRUE(c);
  std::atomic<bool> stop{false};
  // Asks for a key exchange every 5 ms while the senders stream; the result of each request is
  // discarded.
  std::thread kicker([&] {
    while (!stop) {
      (void)c->transport->requestKeyExchange();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  streamThrough(*c, 2, 30);
  stop = true;
  kicker.join();
  // At least three exchanges must finish across the 30 rounds while sends continue.
  EXPECT_GE(c->transport->completedKeyExchanges(), 3u);
  c->transport->close();
}

}  // namespace
}  // namespace vx::ssh
