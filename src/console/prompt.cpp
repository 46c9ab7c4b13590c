// readLine and readSecret; see prompt.hpp.
#include "console/prompt.hpp"

#include "console/hidden_read.hpp"
#include "platform/console.hpp"
#include "util/text.hpp"

namespace vx::console {

namespace {

// The hidden read on a console: the mode is switched for the read only, and the duplicate
// handle is closed before the saved mode is written back.
Result<SecretString> hiddenRead(platform::StdinFile& in) {
  VX_TRY(auto guard, platform::setConsoleInputMode(in.handle(), platform::ConsoleInputMode::HiddenRead));
  VX_TRY(auto stream, platform::openConsoleInput(in.handle()));
  auto secret = readHiddenBytes(*stream);
  stream.reset();
  guard.reset();
  return secret;
}

}  // namespace

Result<SecretString> readSecretLine(LineReader& reader) {
  bool eof = false;
  VX_TRY(SecretString line, reader.readUntilNewline(&eof));
  return SecretString(trimSpace(std::string_view(line.data(), line.size())));
}

Result<std::string> readLine(LineReader& reader) {
  VX_TRY(SecretString line, readSecretLine(reader));
  return std::string(line.data(), line.size());
}

Result<SecretString> readSecret(platform::StdinFile& in, platform::OutputStream& out,
                                std::string_view prompt) {
  (void)out.write(prompt);
  if (!platform::isConsole(in.handle())) {
    // Not a console: one plain line through a reader of its own, trimmed, errors unchanged.
    LineReader reader(in);
    bool eof = false;
    VX_TRY(SecretString line, reader.readUntilNewline(&eof));
    std::string_view trimmed = trimSpace(std::string_view(line.data(), line.size()));
    return SecretString(trimmed.data(), trimmed.size());
  }
  auto secret = hiddenRead(in);
  (void)out.write(std::string_view("\n"));
  if (!secret) return failWrap("read secret", std::move(secret).error());
  return secret;
}

}  // namespace vx::console
