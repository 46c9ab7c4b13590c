// Keeps the remote pseudo-terminal's size in step with the console during an interactive
// shell: polls the console size every 500 ms and sends "window-change" when it differs from
// the size sent last. Ends on the done signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "console/terminal.hpp"
#include "platform/stdio.hpp"
#include "ssh/session_channel.hpp"

namespace vx::session {

// A one-shot signal without data.
class DoneSignal {
 public:
  void raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // True as soon as the signal is raised; false when the deadline passed first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

inline constexpr std::chrono::milliseconds kSizePollPeriod{500};

// `last` is the size the pseudo-terminal was requested with. Send failures are ignored.
void watchTerminalSize(ssh::Session& session, const platform::StdinFile& console,
                       console::TerminalSize last, DoneSignal& done);

}  // namespace vx::session
