// The client transport against a scripted server over a socket pair: what real servers will
// not do on demand. Strict key exchange rules, re-keying started by the server in the middle
// of a stream, a wrongly guessed first exchange packet, unknown messages, disconnects, a
// host key check that refuses a later exchange, floods of requests the server never reads
// the answers to, and a session open answered with a close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/ecc.hpp"
#include "detached_call.hpp"
#include "crypto/random.hpp"
#include "kex_server.hpp"
#include "platform/socket.hpp"
#include "ssh/algorithms.hpp"
#include "ssh/client_transport.hpp"
#include "ssh/key_derivation.hpp"
#include "ssh/negotiation.hpp"
#include "ssh/signer.hpp"
#include "ssh/socket_reader.hpp"
#include "ssh/userauth.hpp"
#include "ssh/version.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {
namespace {

struct ServerOptions {
  bool strict = true;
  std::string cipher = "aes128-ctr";  // the sequence number enters its MAC
  std::string mac = "hmac-sha2-256";
  std::vector<std::string> kex = {"curve25519-sha256"};
  bool guessFollows = false;
};

Bytes extInfo() {
  Writer ext;
  ext.byte(7).uint32(1).string("server-sig-algs").string("ssh-ed25519,rsa-sha2-256");
  return ext.take();
}

// The server half of a connection, driven step by step by a test on its own thread.
class ScriptedServer {
 public:
  ScriptedServer(platform::SocketPtr sock, ServerOptions opts)
      : sock_(std::move(sock)), reader_(*sock_), opts_(std::move(opts)) {
    SecretBytes seed = crypto::randomSecret(32);
    Ed25519KeyParts parts;
    parts.publicKey = crypto::ed25519PublicKey(seed);
    parts.seed = std::move(seed);
    signer_ = *makeEd25519Signer(std::move(parts));
    hostKey_ = signer_->publicKey()->marshal();
  }

  Result<void> exchangeVersions() {
    std::string line;
    for (;;) {
      uint8_t b;
      VX_TRY_VOID(reader_.readFull(&b, 1));
      if (b == '\n') break;
      line.push_back(char(b));
    }
    if (line.ends_with('\r')) line.pop_back();
    clientVersion_ = line;
    return sock_->writeAll(asBytes(serverVersion_ + "\r\n"));
  }

  // Sends `payload` until a write fails (the client ended the connection) or `limit` copies
  // went out, then ends the connection from this side too.
  void flood(ByteView payload, int limit) {
    for (int i = 0; i < limit && send(payload); ++i) {
    }
    sock_->shutdown();
  }
  void hangUp() { sock_->shutdown(); }

  Result<void> send(ByteView payload) {
    Bytes wire;
    out_->seal(payload, outSeq_++, wire);
    return sock_->writeAll(wire);
  }
  Result<Bytes> receive() {
    lastInSeq_ = inSeq_;
    VX_TRY(ByteView p, in_->open(reader_, inSeq_++));
    return Bytes(p.begin(), p.end());
  }
  // The next message that is not IGNORE.
  Result<Bytes> receiveSkippingIgnore() {
    for (;;) {
      VX_TRY(Bytes m, receive());
      if (m[0] != 2) return m;
      ++ignored;
    }
  }

  Bytes kexInit(bool first) {
    KexInit k;
    k.cookie = crypto::randomBytes(16);
    k.kex = opts_.kex;
    if (first) {
      k.kex.push_back("ext-info-s");
      if (opts_.strict) k.kex.push_back("kex-strict-s-v00@openssh.com");
    }
    k.hostKey = {"ssh-ed25519"};
    k.cipherC2S = k.cipherS2C = {opts_.cipher};
    k.macC2S = k.macS2C = {opts_.mac};
    k.compC2S = k.compS2C = {"none"};
    k.firstKexFollows = opts_.guessFollows;
    return marshalKexInit(k);
  }

  Result<void> sendKexInit(bool first) {
    ourKexInit_ = kexInit(first);
    return send(ourKexInit_);
  }

  // Runs one exchange after our KEXINIT went out; clientKexInit is the client's if it was
  // already read. Messages the client sent before its KEXINIT are skipped (IGNORE only).
  Result<void> finishKex(std::optional<Bytes> clientKexInit = {}) {
    if (!clientKexInit) {
      VX_TRY(Bytes m, receiveSkippingIgnore());
      if (m[0] != 20) return fail("server: expected KEXINIT, got " + std::to_string(m[0]));
      clientKexInit = std::move(m);
    }
    if (opts_.guessFollows) VX_TRY_VOID(send(Bytes{30, 0, 0, 0, 0}));  // a wrong guess
    VX_TRY(KexInit client, parseKexInit(*clientKexInit));
    lastClientKex = client.kex;
    VX_TRY(KexInit server, parseKexInit(ourKexInit_));
    VX_TRY(Negotiated n, negotiate(client, server));
    VX_TRY(Bytes init, receive());
    const KexAlgorithm* alg = findKexAlgorithm(n.kex);
    VX_TRY(auto side, testkex::serverRespond(n.kex, init, hostKey_, {}));
    Writer prefix;
    prefix.string(clientVersion_).string(serverVersion_).string(*clientKexInit).string(ourKexInit_)
        .string(hostKey_).raw(side.hashTail);
    crypto::Hash h(alg->hash);
    h.update(prefix.bytes()).update(side.sharedSecret);
    Bytes H = h.finish();
    if (sessionId_.empty()) sessionId_ = H;
    Bytes sig = corruptSignature ? Bytes{0, 0, 0, 1, 'x', 0, 0, 0, 0} : *signer_->sign("ssh-ed25519", H);
    VX_TRY_VOID(send(testkex::replyMessage(hostKey_, side.serverValue, n.kex.starts_with("diffie"),
                                         sig)));
    if (beforeNewKeys) VX_TRY_VOID(send(*beforeNewKeys));
    VX_TRY_VOID(send(Bytes{21}));
    const CipherAlgorithm* c = findCipher(opts_.cipher);
    const MacAlgorithm* m = c->aead() ? nullptr : findMac(opts_.mac);
    ByteView K(side.sharedSecret.data(), side.sharedSecret.size());
    VX_TRY(out_, makePacketCipher(*c, m, deriveDirectionKeys(alg->hash, K, H, sessionId_, false, *c, m)));
    if (opts_.strict) outSeq_ = 0;
    VX_TRY(Bytes newKeys, receive());
    if (newKeys != Bytes{21}) return fail("server: expected NEWKEYS");
    VX_TRY(in_, makePacketCipher(*c, m, deriveDirectionKeys(alg->hash, K, H, sessionId_, true, *c, m)));
    if (opts_.strict) inSeq_ = 0;
    return {};
  }

  // Service request, extension information, "none" refused, "password" accepted.
  Result<void> acceptPassword(const std::string& password) {
    VX_TRY(Bytes req, receive());
    if (req[0] != 5) return fail("server: expected SERVICE_REQUEST");
    VX_TRY_VOID(send(extInfo()));
    Writer accept;
    accept.byte(6).string("ssh-userauth");
    VX_TRY_VOID(send(accept.bytes()));
    VX_TRY(Bytes none, receive());
    Writer failure;
    failure.byte(51).nameList({"password"}).boolean(false);
    VX_TRY_VOID(send(failure.bytes()));
    VX_TRY(Bytes pw, receive());
    Reader r(pw);
    r.byte();
    r.text();
    r.text();
    if (r.text() != "password" || r.boolean() || r.text() != password)
      return fail("server: unexpected password request");
    return send(Bytes{52});
  }

  uint32_t lastInSeq() const { return lastInSeq_; }
  uint32_t nextOutSeq() const { return outSeq_; }
  std::atomic<int> ignored{0};
  std::vector<std::string> lastClientKex;
  std::optional<Bytes> beforeNewKeys;  // sent between the reply and NEWKEYS
  bool corruptSignature = false;

 private:
  platform::SocketPtr sock_;
  SocketReader reader_;
  ServerOptions opts_;
  SignerPtr signer_;
  Bytes hostKey_;
  std::string serverVersion_ = "SSH-2.0-Scripted_1";
  std::string clientVersion_;
  Bytes ourKexInit_;
  Bytes sessionId_;
  PacketCipherPtr in_ = makePlainPacketCipher();
  PacketCipherPtr out_ = makePlainPacketCipher();
  uint32_t inSeq_ = 0, outSeq_ = 0, lastInSeq_ = 0;
};

// Collects what the connection layer would get.
struct Delivered {
  std::mutex mu;
  std::vector<Bytes> messages;
  std::optional<Error> closedWith;
};

class RecordingConnection : public ConnectionLayer {
 public:
  explicit RecordingConnection(Delivered& d) : d_(d) {}
  Result<void> handleMessage(ByteView payload) override {
    std::lock_guard lock(d_.mu);
    d_.messages.emplace_back(payload.begin(), payload.end());
    return {};
  }
  void handleClosed(const Error& why) override {
    std::lock_guard lock(d_.mu);
    d_.closedWith = why;
  }
  Result<std::unique_ptr<Session>> openSession() override { return fail("none here"); }

 private:
  Delivered& d_;
};

class AuthOver : public AuthContext {
 public:
  explicit AuthOver(ClientTransport& t) : t_(t) {}
  const std::string& user() const override { return user_; }
  ByteView sessionId() const override { return t_.sessionId(); }
  std::optional<std::string> serverSigAlgs() const override { return t_.serverSigAlgs(); }
  Result<void> send(Bytes p) override { return t_.send(std::move(p)); }
  Result<Bytes> receive() override { return t_.receiveAuthMessage(); }

 private:
  ClientTransport& t_;
  std::string user_ = "alice";
};

// A client and a scripted server on a socket pair; the server script runs on its own thread.
struct Loopback {
  std::unique_ptr<ScriptedServer> server;
  std::thread serverThread;
  Result<void> serverResult;
  Delivered delivered;
  std::vector<std::string> checkedKeys;
  std::mutex checkMu;
  int refuseCheckFrom = 1 << 30;  // the check refuses from this call on (1-based)
  bool realConnection = false;    // the real connection layer instead of the recording one

  Result<std::unique_ptr<ClientTransport>> start(ServerOptions opts,
                                                 std::function<Result<void>(ScriptedServer&)> script,
                                                 uint64_t rekeyAfter = uint64_t(1) << 30) {
    auto pair = platform::socketPair();
    if (!pair) return fail(pair.error());
    server = std::make_unique<ScriptedServer>(std::move(pair->second), opts);
    serverThread = std::thread([this, script] {
      serverResult = server->exchangeVersions();
      if (serverResult) serverResult = script(*server);
    });
    TransportOptions topts;
    topts.rekeyAfterBytes = rekeyAfter;
    topts.makeConnection = [this](Transport& t) -> std::unique_ptr<ConnectionLayer> {
      if (realConnection) return makeConnectionLayer(t);
      return std::make_unique<RecordingConnection>(delivered);
    };
    HostKeyCheck check = [this](const std::string& host, const std::string&,
                                const PublicKey& key) -> Result<void> {
      std::lock_guard lock(checkMu);
      checkedKeys.push_back(host + " " + key.type());
      if (int(checkedKeys.size()) >= refuseCheckFrom) return fail("host key was not trusted");
      return {};
    };
    return ClientTransport::start(std::move(pair->first), "example:22", check, topts);
  }

  // Waits up to five seconds for a condition on what was delivered (checked under its lock).
  template <typename F>
  void waitFor(F done) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(delivered.mu);
        if (done()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ~Loopback() {
    if (serverThread.joinable()) serverThread.join();
  }
};

// The script every logged-in case starts with.
Result<void> handshakeAndLogin(ScriptedServer& s) {
  VX_TRY_VOID(s.sendKexInit(true));
  VX_TRY_VOID(s.finishKex());
  return s.acceptPassword("secret");
}

Result<void> logIn(ClientTransport& t) {
  AuthOver ctx(t);
  VX_TRY(auto sigAlgs, requestUserAuthService(ctx));
  if (sigAlgs) t.rememberServerSigAlgs(*sigAlgs);
  return runUserAuth(ctx, {passwordMethod(SecretString("secret"))});
}

TEST(TransportLoopbackTest, LogsInWithAndWithoutStrictExchangeOverEveryCipher) {
  for (bool strict : {true, false}) {
    for (const auto& cipher : cipherAlgorithms()) {
      SCOPED_TRACE(std::string(cipher.name) + (strict ? " strict" : " plain"));
      Loopback lb;
      ServerOptions opts;
      opts.strict = strict;
      opts.cipher = std::string(cipher.name);
      auto t = lb.start(opts, [](ScriptedServer& s) -> Result<void> {
        VX_TRY_VOID(handshakeAndLogin(s));
        // A few messages for the connection layer, then the client's answer to an unknown one.
        for (int i = 0; i < 3; ++i) VX_TRY_VOID(s.send(Bytes{93, 0, 0, 0, uint8_t(i)}));
        VX_TRY_VOID(s.send(Bytes{2, 0, 0, 0, 0}));  // IGNORE
        VX_TRY_VOID(s.send(Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // DEBUG
        uint32_t unknownSeq = s.nextOutSeq();
        VX_TRY_VOID(s.send(Bytes{200, 1, 2, 3}));
        VX_TRY(Bytes reply, s.receive());
        Reader r(reply);
        if (r.byte() != 3 || r.uint32() != unknownSeq || !r.done())
          return fail("server: no UNIMPLEMENTED for the unknown message");
        return {};
      });
      ASSERT_TRUE(t) << t.error().text();
      auto auth = logIn(**t);
      ASSERT_TRUE(auth) << auth.error().text();
      EXPECT_EQ((*t)->serverSigAlgs(), "ssh-ed25519,rsa-sha2-256");
      EXPECT_EQ((*t)->serverVersion(), "SSH-2.0-Scripted_1");
      lb.serverThread.join();
      EXPECT_TRUE(lb.serverResult) << lb.serverResult.error().text();
      // The first offer carries both markers.
      EXPECT_TRUE(listHas(lb.server->lastClientKex, "ext-info-c"));
      EXPECT_TRUE(listHas(lb.server->lastClientKex, "kex-strict-c-v00@openssh.com"));
      (*t)->close();
      std::lock_guard lock(lb.delivered.mu);
      ASSERT_EQ(lb.delivered.messages.size(), 3u);
      EXPECT_EQ(lb.delivered.messages[2], (Bytes{93, 0, 0, 0, 2}));
      EXPECT_EQ(lb.checkedKeys, std::vector<std::string>{"example:22 ssh-ed25519"});
    }
  }
}

// Every method of our table, the ML-KEM hybrid included (no local sshd speaks it), through
// the whole transport: exchange hash, signature, key derivation, first packets under new keys.
TEST(TransportLoopbackTest, EveryKeyExchangeMethodCompletesAndRekeys) {
  for (const auto& alg : kexAlgorithms()) {
    SCOPED_TRACE(alg.name);
    Loopback lb;
    ServerOptions opts;
    opts.kex = {alg.name};
    opts.cipher = "chacha20-poly1305@openssh.com";
    auto t = lb.start(opts, [](ScriptedServer& s) -> Result<void> {
      VX_TRY_VOID(handshakeAndLogin(s));
      VX_TRY_VOID(s.sendKexInit(false));
      VX_TRY_VOID(s.finishKex());
      return s.send(Bytes{93, 0, 0, 0, 7});
    });
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(logIn(**t));
    lb.serverThread.join();
    ASSERT_TRUE(lb.serverResult) << lb.serverResult.error().text();
    lb.waitFor([&] { return !lb.delivered.messages.empty(); });
    std::lock_guard lock(lb.delivered.mu);
    ASSERT_EQ(lb.delivered.messages.size(), 1u)
        << (lb.delivered.closedWith ? lb.delivered.closedWith->text() : "still open");
    EXPECT_EQ((*t)->completedKeyExchanges(), 2u);
  }
}

TEST(TransportLoopbackTest, ServerRekeyInTheMiddleOfAStreamLosesNothing) {
  constexpr int kMessages = 3000;
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes192-ctr"}) {
    SCOPED_TRACE(cipher);
    Loopback lb;
    ServerOptions opts;
    opts.cipher = cipher;
    opts.mac = "hmac-sha2-512-etm@openssh.com";
    std::vector<uint32_t> seen;
    std::atomic<size_t> seenCount{0};
    auto t = lb.start(opts, [&](ScriptedServer& s) -> Result<void> {
      VX_TRY_VOID(handshakeAndLogin(s));
      // Counted IGNOREs arrive; re-key at 1000 and 2000, each time reading the client's
      // in-flight messages until its KEXINIT.
      int rekeys = 0;
      while (seen.size() < kMessages) {
        if (rekeys < 2 && seen.size() >= size_t(1000 * (rekeys + 1))) {
          ++rekeys;
          VX_TRY_VOID(s.sendKexInit(false));
          for (;;) {
            VX_TRY(Bytes m, s.receive());
            if (m[0] == 20) {
              VX_TRY_VOID(s.finishKex(m));
              break;
            }
            seen.push_back(Reader(ByteView(m).subspan(5)).uint32());
            seenCount = seen.size();
          }
          continue;
        }
        VX_TRY(Bytes m, s.receive());
        if (m[0] != 2) return fail("server: expected IGNORE, got " + std::to_string(m[0]));
        seen.push_back(Reader(ByteView(m).subspan(5)).uint32());
        seenCount = seen.size();
      }
      return {};
    });
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(logIn(**t));
    for (uint32_t i = 0; i < kMessages; ++i) {
      Writer w;
      w.byte(2).nested([&](Writer& n) { n.uint32(i).raw(Bytes(700, 0x33)); });
      ASSERT_TRUE((*t)->send(w.take()));
      // Up to a hundred messages in flight: enough to be caught by each exchange, few enough
      // that the server's second exchange still comes before the end.
      for (int k = 0; k < 100000 && seenCount + 100 < i; ++k)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    lb.serverThread.join();
    ASSERT_TRUE(lb.serverResult) << lb.serverResult.error().text();
    ASSERT_EQ(seen.size(), size_t(kMessages));
    for (uint32_t i = 0; i < kMessages; ++i) ASSERT_EQ(seen[i], i);
    // The server's last NEWKEYS may still be on its way to the client's reader.
    for (int i = 0; i < 200 && (*t)->completedKeyExchanges() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ((*t)->completedKeyExchanges(), 3u);
    // Later exchanges check the host key again; the markers belong to the first offer only.
    EXPECT_EQ(lb.checkedKeys.size(), 3u);
    EXPECT_FALSE(listHas(lb.server->lastClientKex, "ext-info-c"));
    EXPECT_FALSE(listHas(lb.server->lastClientKex, "kex-strict-c-v00@openssh.com"));
    (*t)->close();
  }
}

TEST(TransportLoopbackTest, OurRekeyAfterTheVolumeLimit) {
  Loopback lb;
  int exchanges = 1;
  std::atomic<int> counted{0};
  auto t = lb.start(ServerOptions{}, [&](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(handshakeAndLogin(s));
    while (counted < 400) {
      VX_TRY(Bytes m, s.receive());
      if (m[0] == 20) {
        VX_TRY_VOID(s.sendKexInit(false));
        VX_TRY_VOID(s.finishKex(m));
        ++exchanges;
      } else {
        ++counted;
      }
    }
    return {};
  }, 64 * 1024);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(logIn(**t));
  for (int i = 0; i < 400; ++i) {
    Writer w;
    w.byte(2).string(Bytes(1000, 1));
    ASSERT_TRUE((*t)->send(w.take()));
    // Stay close to the server, so each exchange ends before the next 64 KiB are out.
    for (int k = 0; k < 2000 && counted < i - 4; ++k)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  lb.serverThread.join();
  ASSERT_TRUE(lb.serverResult) << lb.serverResult.error().text();
  // About 400 KB went out with a 64 KiB limit.
  EXPECT_GE(exchanges, 5);
  for (int i = 0; i < 200 && int((*t)->completedKeyExchanges()) < exchanges; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(int((*t)->completedKeyExchanges()), exchanges);
  (*t)->close();
}

// A batch of packets crosses our volume limit in its middle (each batch is larger than the
// limit): what follows our KEXINIT in the batch waits for the new keys (the server's exchange
// would fail on a packet in between), and every packet arrives once, in order.
TEST(TransportLoopbackTest, BatchedSendsStopAtOurKeyExchangeAndKeepTheirOrder) {
  constexpr uint32_t kBatches = 14, kPerBatch = 24, kBody = 1000;
  Loopback lb;
  int exchanges = 1;
  std::vector<uint32_t> seen;
  auto script = [&](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(handshakeAndLogin(s));
    while (seen.size() < kBatches * kPerBatch) {
      VX_TRY(Bytes m, s.receive());
      if (m[0] == 20) {
        VX_TRY_VOID(s.sendKexInit(false));
        VX_TRY_VOID(s.finishKex(m));
        ++exchanges;
        continue;
      }
      Reader r(m);
      uint8_t type = r.byte();
      ByteView body = r.string();
      if (type != 2 || !r.done() || body.size() != kBody) return fail("server: unexpected packet");
      seen.push_back(Reader(body).uint32());
    }
    return {};
  };
  // A failing script hangs up, so the client's sends fail instead of waiting for room.
  auto t = lb.start(ServerOptions{}, [&](ScriptedServer& s) -> Result<void> {
    auto r = script(s);
    if (!r) s.hangUp();
    return r;
  }, 16 * 1024);
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(logIn(**t));
  for (uint32_t b = 0; b < kBatches; ++b) {
    Writer head;
    head.byte(2).uint32(kBody);
    std::vector<Bytes> bodies;
    for (uint32_t k = 0; k < kPerBatch; ++k) {
      Writer body;
      body.uint32(b * kPerBatch + k).raw(Bytes(kBody - 4, 0x5a));
      bodies.push_back(body.take());
    }
    std::vector<PayloadParts> parts;
    for (const Bytes& body : bodies) parts.push_back({head.bytes(), body});
    ASSERT_TRUE((*t)->sendParts(parts));
  }
  lb.serverThread.join();
  ASSERT_TRUE(lb.serverResult) << lb.serverResult.error().text();
  ASSERT_EQ(seen.size(), size_t(kBatches * kPerBatch));
  for (uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  // At least the exchange that the first batch past the limit started (how many follow
  // depends on how far the sender gets while the server finishes each one).
  EXPECT_GE(exchanges, 2);
  (*t)->close();
}

TEST(TransportLoopbackTest, HandshakeFaults) {
  struct Case {
    const char* name;
    ServerOptions opts;
    std::function<Result<void>(ScriptedServer&)> script;
    std::string error;  // empty: the handshake succeeds
  };
  ServerOptions plain;
  plain.strict = false;
  ServerOptions strict;
  ServerOptions guessing;
  guessing.kex = {"ecdh-sha2-nistp256", "curve25519-sha256"};  // we pick curve25519: a wrong guess
  guessing.guessFollows = true;
  auto ignoreFirst = [](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(s.send(Bytes{2, 0, 0, 0, 0}));
    VX_TRY_VOID(s.sendKexInit(true));
    return s.finishKex();
  };
  auto ignoreInside = [](ScriptedServer& s) -> Result<void> {
    s.beforeNewKeys = Bytes{2, 0, 0, 0, 0};
    VX_TRY_VOID(s.sendKexInit(true));
    return s.finishKex();
  };
  auto normal = [](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(s.sendKexInit(true));
    return s.finishKex();
  };
  std::vector<Case> cases = {
      {"IGNORE before KEXINIT, plain", plain, ignoreFirst, ""},
      {"IGNORE before KEXINIT, strict", strict, ignoreFirst,
       "ssh: strict key exchange: KEXINIT was not the first packet"},
      {"IGNORE inside the exchange, plain", plain, ignoreInside, ""},
      {"IGNORE inside the exchange, strict", strict, ignoreInside,
       "ssh: unexpected message type 2 (expected 21)"},
      {"wrong guess is dropped", guessing, normal, ""},
      // Our UNIMPLEMENTED answer waits for our NEWKEYS (the server checks that it gets
      // NEWKEYS next).
      {"unassigned message before KEXINIT, plain", plain,
       [](ScriptedServer& s) -> Result<void> {
         VX_TRY_VOID(s.send(Bytes{8, 1}));
         VX_TRY_VOID(s.sendKexInit(true));
         VX_TRY_VOID(s.finishKex());
         VX_TRY(Bytes reply, s.receive());
         if (reply != Bytes{3, 0, 0, 0, 0}) return fail("server: expected UNIMPLEMENTED for 0");
         return {};
       },
       ""},
      {"unassigned messages flood the first exchange", plain,
       [](ScriptedServer& s) -> Result<void> {
         s.flood(Bytes{8, 1}, 50000);  // never a KEXINIT: the answers can never go out
         return {};
       },
       "ssh: too many messages during key exchange"},
      {"extension information before KEXINIT, plain", plain,
       [](ScriptedServer& s) -> Result<void> {
         VX_TRY_VOID(s.send(extInfo()));
         VX_TRY_VOID(s.sendKexInit(true));
         return s.finishKex();
       },
       "ssh: unexpected message type 7 (expected 20)"},
      {"extension information before NEWKEYS, plain", plain,
       [](ScriptedServer& s) -> Result<void> {
         s.beforeNewKeys = extInfo();
         VX_TRY_VOID(s.sendKexInit(true));
         return s.finishKex();
       },
       "ssh: unexpected message type 7 (expected 21)"},
      {"service message inside the exchange", plain,
       [](ScriptedServer& s) -> Result<void> {
         s.beforeNewKeys = Bytes{6, 0, 0, 0, 0};
         VX_TRY_VOID(s.sendKexInit(true));
         return s.finishKex();
       },
       "ssh: unexpected message type 6 (expected 21)"},
      {"NEWKEYS without a reply", plain,
       [](ScriptedServer& s) -> Result<void> {
         VX_TRY_VOID(s.sendKexInit(true));
         VX_TRY(Bytes ours, s.receive());
         VX_TRY(Bytes init, s.receive());
         return s.send(Bytes{21});
       },
       "ssh: unexpected message type 21 (expected 31)"},
      {"disconnect", plain,
       [](ScriptedServer& s) -> Result<void> {
         Writer w;
         w.byte(1).uint32(11).string("bye now").string("en");
         return s.send(w.bytes());
       },
       "ssh: disconnect, reason 11: bye now"},
      {"bad host key signature", plain,
       [](ScriptedServer& s) -> Result<void> {
         s.corruptSignature = true;
         VX_TRY_VOID(s.sendKexInit(true));
         (void)s.finishKex();
         return {};
       },
       "*"},
  };
  for (auto& c : cases) {
    Loopback lb;
    auto t = lb.start(c.opts, c.script);
    if (c.error.empty()) {
      EXPECT_TRUE(t) << c.name << ": " << t.error().text();
      lb.serverThread.join();
      EXPECT_TRUE(lb.serverResult) << c.name << ": " << lb.serverResult.error().text();
      if (t) (*t)->close();
    } else {
      ASSERT_FALSE(t) << c.name;
      if (c.error != "*") {
        EXPECT_EQ(t.error().text(), c.error) << c.name;
      } else {
        EXPECT_TRUE(lb.checkedKeys.empty()) << "checked despite a bad signature";
      }
      if (c.error.starts_with("ssh: disconnect")) {
        EXPECT_TRUE(t.error().is(ErrorKind::Disconnect));
      }
    }
  }
}

TEST(TransportLoopbackTest, RefusedKeyAtALaterExchangeEndsTheConnection) {
  Loopback lb;
  lb.refuseCheckFrom = 2;
  auto t = lb.start(ServerOptions{}, [](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(handshakeAndLogin(s));
    VX_TRY_VOID(s.sendKexInit(false));
    (void)s.finishKex();  // the client gives up after the reply
    return {};
  });
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(logIn(**t));
  lb.serverThread.join();
  // The connection layer learns why the connection ended; sends fail with the same error.
  lb.waitFor([&] { return lb.delivered.closedWith.has_value(); });
  std::lock_guard lock(lb.delivered.mu);
  ASSERT_TRUE(lb.delivered.closedWith.has_value());
  EXPECT_EQ(lb.delivered.closedWith->text(), "host key was not trusted");
  auto sent = (*t)->send(Bytes{2, 0, 0, 0, 0});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "host key was not trusted");
}

// A server that keeps asking for answers and never reads them: wherever the answers queue up
// (our writer's queue, the connection layer's sender, the authentication queue that the main
// flow reads only between console questions), the queue stays within its bound and the
// connection ends with an error. Without a bound the flood ends only when the server hangs up.
TEST(TransportLoopbackTest, FloodsThatAreNeverReadEndTheConnection) {
  const std::string full = "ssh: send queue full: peer is not reading";
  Writer globalRequest;
  globalRequest.byte(80).string("keepalive@openssh.com").boolean(true);
  Writer bigOpen;  // each refusal echoes the type
  bigOpen.byte(90).string(std::string(65000, 'x')).uint32(1).uint32(1 << 20).uint32(32768);
  Writer banner;
  banner.byte(53).string(std::string(1000, 'b')).string("en");
  struct Case {
    const char* name;
    bool loggedIn;
    Bytes message;
    int limit;  // far beyond the bound
    std::string error;
  } cases[] = {
      {"unknown messages", true, Bytes{200, 1}, 400000, full},
      {"global requests with want-reply", true, globalRequest.bytes(), 400000, full},
      {"channel opens with a 64 KB type", true, bigOpen.bytes(), 500, full},
      {"banners while the main flow does not read", false, banner.bytes(), 5000,
       "ssh: too many authentication messages queued"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lb;
    lb.realConnection = true;
    auto t = lb.start(ServerOptions{}, [&](ScriptedServer& s) -> Result<void> {
      if (c.loggedIn) {
        VX_TRY_VOID(handshakeAndLogin(s));
      } else {
        VX_TRY_VOID(s.sendKexInit(true));
        VX_TRY_VOID(s.finishKex());
      }
      s.flood(c.message, c.limit);
      return {};
    });
    ASSERT_TRUE(t) << t.error().text();
    if (c.loggedIn) {
      ASSERT_TRUE(logIn(**t));
    }
    // The flood ends when the client has ended the connection (or at the limit).
    lb.serverThread.join();
    auto sent = (*t)->send(Bytes{2, 0, 0, 0, 0});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.error);
    if (!c.loggedIn) {
      // What was queued is dropped, so the main flow learns at once.
      auto next = (*t)->receiveAuthMessage();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text(), c.error);
    }
  }
}

// The server answers our session open with a CLOSE, then the connection ends: the open
// fails at the CLOSE rather than waiting for an answer that cannot come.
TEST(TransportLoopbackTest, CloseInAnswerToTheSessionOpenFailsTheOpen) {
  Loopback lb;
  lb.realConnection = true;
  auto t = lb.start(ServerOptions{}, [](ScriptedServer& s) -> Result<void> {
    VX_TRY_VOID(handshakeAndLogin(s));
    VX_TRY(Bytes open, s.receive());
    Reader r(open);
    if (r.byte() != 90 || r.text() != "session") return fail("server: expected the session open");
    Writer close;
    close.byte(97).uint32(r.uint32());
    VX_TRY_VOID(s.send(close.bytes()));
    s.hangUp();
    return {};
  });
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(logIn(**t));
  ConnectionLayer* conn = (*t)->connection();
  ASSERT_TRUE(conn);
  auto opened = hangguard::callDetached([conn] { return conn->openSession(); });
  ASSERT_TRUE(hangguard::endsEventually(opened)) << "the open still waits";
  auto session = opened.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "ssh: unexpected response to channel open: SSH_MSG_CHANNEL_CLOSE (4 bytes) 00000000");
  lb.serverThread.join();
  EXPECT_TRUE(lb.serverResult) << lb.serverResult.error().text();
}

}  // namespace
}  // namespace vx::ssh
