// Console state used by the interactive shell and the size watcher: the console test,
// raw input mode (restored by the guard on every way out) and the console size.
#pragma once

#include <memory>
#include <optional>

#include "platform/stdio.hpp"
#include "util/error.hpp"

namespace vx::console {

struct TerminalSize {
  int columns = 80;
  int rows = 24;
  bool operator==(const TerminalSize&) const = default;
};

// Standard input is a console (GetConsoleMode succeeds; on Linux: a terminal).
bool isConsole(const platform::StdinFile& in);

// The visible window size of the console, or nullopt when the query fails.
std::optional<TerminalSize> consoleSize(const platform::StdinFile& in);

// Raw input mode for the interactive shell; the destructor writes the saved mode back.
class RawModeGuard {
 public:
  virtual ~RawModeGuard() = default;
};
// Errors carry the platform's text (caller wraps "enable raw terminal mode: %w").
Result<std::unique_ptr<RawModeGuard>> enableRawMode(const platform::StdinFile& in);

}  // namespace vx::console
