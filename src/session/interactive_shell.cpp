// The remote login shell on a pseudo-terminal of the console's size. On a console the input
// is raw while the shell runs (every key, Ctrl+C included, goes to the server) and its mode
// is back before this function returns, on every way out.
#include "session/interactive_shell.hpp"

#include <memory>
#include <thread>

#include "console/terminal.hpp"
#include "session/terminal_size_watcher.hpp"
#include "ssh/wire.hpp"

namespace vx::session {
namespace {

// RFC 4254 section 8: ECHO on, 38400 baud both ways, then TTY_OP_END.
Bytes terminalModes() {
  constexpr uint8_t kEcho = 53, kIspeed = 128, kOspeed = 129, kEnd = 0;
  ssh::Writer w;
  w.byte(kEcho).uint32(1).byte(kIspeed).uint32(38400).byte(kOspeed).uint32(38400).byte(kEnd);
  return w.take();
}

}  // namespace

Result<void> interactiveShell(ssh::Session& session, platform::StdinFile& in,
                              platform::OutputStream& out, platform::OutputStream& err) {
  console::TerminalSize size;  // 80 by 24 unless the console says otherwise
  if (console::isConsole(in)) {
    if (auto s = console::consoleSize(in)) size = *s;
  }
  auto cols = static_cast<uint32_t>(size.columns);
  auto rows = static_cast<uint32_t>(size.rows);
  if (auto pty = session.requestPty("xterm-256color", cols, rows, cols * 8, rows * 8,
                                    terminalModes());
      !pty)
    return failWrap("request remote terminal", pty.error());

  session.bindStreams(&in, &out, &err);

  std::unique_ptr<console::RawModeGuard> raw;
  if (console::isConsole(in)) {
    auto guard = console::enableRawMode(in);
    if (!guard) return failWrap("enable raw terminal mode", guard.error());
    raw = std::move(*guard);
  }

  if (auto started = session.shell(); !started) {
    raw.reset();
    return failWrap("start remote shell", started.error());
  }

  DoneSignal done;
  std::thread watcher;
  if (console::isConsole(in))
    watcher = std::thread([&] { watchTerminalSize(session, in, size, done); });

  auto ended = session.wait();
  done.raise();
  raw.reset();
  // The watcher wakes at once on the signal; joining keeps it from outliving the session.
  if (watcher.joinable()) watcher.join();
  if (!ended) return failWrap("remote shell ended", ended.error());
  return {};
}

}  // namespace vx::session
