// Connecting: TCP with the time limit, then the transport's handshake and user
// authentication, all of it after the TCP step wrapped as a handshake failure. A failed
// connect leaves nothing open.
#include "ssh/client.hpp"

#include "platform/socket.hpp"
#include "ssh/client_transport.hpp"

namespace vx::ssh {

namespace {

// What the authentication methods see of the transport.
class TransportAuthContext final : public AuthContext {
 public:
  // Holds references only: the transport and the user string must outlive the context, as they do
  // in authenticate().
  TransportAuthContext(ClientTransport& t, const std::string& user) : t_(t), user_(user) {}
  const std::string& user() const override { return user_; }
  ByteView sessionId() const override { return t_.sessionId(); }
  std::optional<std::string> serverSigAlgs() const override { return t_.serverSigAlgs(); }
  Result<void> send(Bytes payload) override { return t_.send(std::move(payload)); }
  Result<Bytes> receive() override { return t_.receiveAuthMessage(); }

 private:
  ClientTransport& t_;
  const std::string& user_;
};

class SshClient final : public Client {
 public:
  explicit SshClient(std::unique_ptr<ClientTransport> t) : transport_(std::move(t)) {}
  // Destruction closes the transport, so a client dropped without close() still shuts the
  // connection.
  ~SshClient() override { close(); }

  Result<std::unique_ptr<Session>> newSession() override {
    // Without the connection layer no session can be opened, and the call fails with an error.
    ConnectionLayer* conn = transport_->connection();
    if (!conn) return fail("ssh: connection is not authenticated");
    return conn->openSession();
  }

  void close() override { transport_->close(); }

 private:
  std::unique_ptr<ClientTransport> transport_;
};

// Asks for the user-authentication service first. A server-sig-algs list in the answer is kept on
// the transport before the configured methods run.
Result<void> authenticate(ClientTransport& t, const ClientConfig& config) {
  TransportAuthContext ctx(t, config.user);
  VX_TRY(auto sigAlgs, requestUserAuthService(ctx));
  if (sigAlgs) t.rememberServerSigAlgs(std::move(*sigAlgs));
  return runUserAuth(ctx, config.methods);
}

}  // namespace

Result<std::unique_ptr<Client>> dial(std::string_view address, ClientConfig config) {
  VX_TRY(platform::SocketPtr socket, platform::dialTcp(address, config.timeout));
  auto transport =
      ClientTransport::start(std::move(socket), std::string(address), config.hostKeyCheck);
  if (!transport) return failWrap("ssh: handshake failed", std::move(transport).error());
  if (auto r = authenticate(**transport, config); !r) {
    (*transport)->close();
    return failWrap("ssh: handshake failed", std::move(r).error());
  }
  return std::make_unique<SshClient>(std::move(*transport));
}

}  // namespace vx::ssh
