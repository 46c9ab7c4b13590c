// The session driver and the entry point. Steps run strictly in order and the first failure
// ends the run; after a successful connect the connection is closed on every way out, and
// the session channel before it.
#include "cli/run.hpp"

#include "auth/authentication.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/target.hpp"
#include "console/line_reader.hpp"
#include "console/prompt.hpp"
#include "console/terminal.hpp"
#include "hostkeys/host_key_callback.hpp"
#include "platform/arguments.hpp"
#include "session/interactive_shell.hpp"
#include "session/remote_command.hpp"
#include "ssh/client.hpp"
#include "util/text.hpp"

namespace vx::cli {

namespace {

// Closes the client (and before it the session, when one is open) on every way out.
struct OpenConnection {
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::Session> session;
  ~OpenConnection() {
    if (session) session->close();
    if (client) client->close();
  }
};

// The password option is handed to the method builder as plain text; the copy is wiped as
// soon as the methods are built.
Result<ssh::AuthMethods> buildMethods(platform::StdinFile& in, platform::OutputStream& out,
                                      const options& opts) {
  std::string password(opts.password.data(), opts.password.size());
  auto methods = auth::authentication(in, out, opts.keyPath, password);
  secureWipe(password.data(), password.size());
  return methods;
}

}  // namespace

Result<void> run(const std::vector<std::string>& args, platform::StdinFile& in, platform::OutputStream& out,
                 platform::OutputStream& err) {
  VX_TRY(ParsedArgs parsed, parseFlags(args, err));
  const options& opts = parsed.opts;
  if (opts.showHelp) {
    (void)out.write(helpText());
    return {};
  }
  if (opts.showVer) {
    (void)out.write(versionLine());
    return {};
  }

  // Serves the target and user prompts only; later questions read through readers of their own.
  console::LineReader prompts(in);

  std::string targetText = parsed.target;
  if (targetText.empty()) {
    if (!console::isConsole(in)) return fail("missing target; use vexlo-ssh.exe [user@]host");
    (void)out.write(std::string_view("SSH target ([user@]host): "));
    VX_TRY(targetText, console::readLine(prompts));
    if (targetText.empty()) return fail("SSH target cannot be empty");
  }

  VX_TRY(Target target, parseTarget(targetText, opts.user, opts.port));
  if (target.user.empty()) {
    (void)out.write(std::string_view("User: "));
    VX_TRY(target.user, console::readLine(prompts));
    if (target.user.empty()) return fail("user cannot be empty");
  }

  VX_TRY(ssh::AuthMethods methods, buildMethods(in, out, opts));
  VX_TRY(ssh::HostKeyCheck check, hostkeys::hostKeyCallback(in, out, err, opts.knownHosts, opts.insecure,
                                                            opts.acceptNew));

  ssh::ClientConfig config;
  config.user = target.user;
  config.methods = std::move(methods);
  config.hostKeyCheck = std::move(check);
  config.timeout = opts.timeout;

  (void)err.write("Connecting to " + target.address + "...\n");
  OpenConnection conn;
  {
    auto client = ssh::dial(target.address, std::move(config));
    if (!client) return failWrap("connect to " + target.address, std::move(client).error());
    conn.client = std::move(*client);
  }
  {
    auto session = conn.client->newSession();
    if (!session) return failWrap("create SSH session", std::move(session).error());
    conn.session = std::move(*session);
  }

  if (opts.command.empty()) return session::interactiveShell(*conn.session, in, out, err);
  if (auto r = session::runCommand(*conn.session, opts.command, in, out, err); !r)
    return failWrap("remote command failed", std::move(r).error());
  return {};
}

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  auto& err = platform::standardError();
  auto result = run(args, platform::standardInput(), platform::standardOutput(), err);
  // The arguments may hold a password.
  for (auto& a : args) secureWipe(a.data(), a.size());
  if (!result) {
    // The chain can carry server texts (a disconnect reason, an exit signal's message, a
    // channel refusal): none of them may drive the terminal.
    (void)err.write("Error: " + escapeControls(result.error().text()) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace vx::cli
