// Console size polling for the interactive shell; see terminal_size_watcher.hpp.
#include "session/terminal_size_watcher.hpp"

namespace vx::session {

void watchTerminalSize(ssh::Session& session, const platform::StdinFile& console,
                       console::TerminalSize last, DoneSignal& done) {
  using clock = std::chrono::steady_clock;
  auto tick = clock::now() + kSizePollPeriod;
  for (;;) {
    if (done.waitUntil(tick)) return;
    // Ticks missed while a query or send took long are dropped, not made up.
    auto now = clock::now();
    do tick += kSizePollPeriod;
    while (tick <= now);

    auto size = console::consoleSize(console);
    if (!size || *size == last) continue;
    auto cols = static_cast<uint32_t>(size->columns);
    auto rows = static_cast<uint32_t>(size->rows);
    (void)session.windowChange(cols, rows, cols * 8, rows * 8);
    last = *size;  // counts as sent even when the send failed
  }
}

}  // namespace vx::session
