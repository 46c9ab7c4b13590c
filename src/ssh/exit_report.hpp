// The exit report of a session channel: the server's "exit-status" and "exit-signal" requests
// (RFC 4254 section 6.10), collected from the channel's opening until it closes, and the
// outcome they make once it has closed.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "ssh/session_channel.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

// The signal's number for the names this client knows, else 0.
int signalNumber(std::string_view name);

// "Process exited with status %v[ from signal %v][. Reason was: %v]", kind Exit.
Error exitError(const ExitReport& report);
// Kind MissingExit.
Error missingExitError();

class ExitReportCollector {
 public:
  // Reader thread. True when the request belongs to the exit report; such requests are never
  // answered, even when the server asks for a reply.
  bool handleRequest(std::string_view type, ByteView payload);
  // The outcome once the channel has closed: success, the exit error, the missing-exit error,
  // or the parse failure of an "exit-signal".
  Result<void> outcome() const;
  ExitReport report() const;

 private:
  mutable std::mutex mu_;
  ExitReport report_;
  std::optional<Error> parseError_;  // set once; ends the collecting
};

}  // namespace vx::ssh
