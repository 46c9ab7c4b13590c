// Console test, console size and raw input mode on top of the platform's console services.
#include "console/terminal.hpp"

#include "platform/console.hpp"

namespace vx::console {

namespace {

class PlatformRawModeGuard : public RawModeGuard {
 public:
  // Owns the platform guard. Destroying this object destroys that guard, which writes the saved
  // console mode back.
  explicit PlatformRawModeGuard(std::unique_ptr<platform::ConsoleModeGuard> g) : guard_(std::move(g)) {}

 private:
  std::unique_ptr<platform::ConsoleModeGuard> guard_;
};

}  // namespace

bool isConsole(const platform::StdinFile& in) { return platform::isConsole(in.handle()); }

std::optional<TerminalSize> consoleSize(const platform::StdinFile& in) {
  auto size = platform::consoleSize(in.handle());
  if (!size) return std::nullopt;
  // Copies the platform's columns and rows. A failed query gives nullopt, not the 80x24 defaults
  // of TerminalSize.
  return TerminalSize{size->columns, size->rows};
}

Result<std::unique_ptr<RawModeGuard>> enableRawMode(const platform::StdinFile& in) {
  // A platform failure is returned as it is, and no guard is created.
  VX_TRY(auto guard, platform::setConsoleInputMode(in.handle(), platform::ConsoleInputMode::Raw));
  return std::unique_ptr<RawModeGuard>(std::make_unique<PlatformRawModeGuard>(std::move(guard)));
}

}  // namespace vx::console
