// A session channel (RFC 4254 sections 6 and 5.2): requests, the stream binding and copying,
// the exit report, and the wait for the end.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/stdio.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

class Channel;

// How the remote program ended, from the server's "exit-status" and "exit-signal" requests.
// The data of an ErrorKind::Exit error.
struct ExitReport {
  int64_t status = -1;  // -1: none reported
  std::string signal;
  std::string message;
  std::string language;  // kept, never shown
};

class Session {
 public:
  virtual ~Session() = default;
  // Must come before the start.
  virtual void bindStreams(platform::InputStream* in, platform::OutputStream* out,
                           platform::OutputStream* err) = 0;
  // "pty-req" with want-reply; errors "ssh: pty-req failed", "EOF", unexpected response.
  virtual Result<void> requestPty(std::string_view term, uint32_t columns, uint32_t rows,
                                  uint32_t widthPx, uint32_t heightPx, ByteView modes) = 0;
  // "exec" then stream copying; errors "ssh: command %v failed", "EOF", unexpected response.
  virtual Result<void> start(std::string_view command) = 0;
  // "shell" then stream copying; errors "ssh: could not start shell", "EOF", unexpected response.
  virtual Result<void> shell() = 0;
  // Waits until the channel is closed and all copies ended; the exit report's outcome.
  virtual Result<void> wait() = 0;
  // "window-change" without reply; never waits for the server.
  virtual Result<void> windowChange(uint32_t columns, uint32_t rows, uint32_t widthPx,
                                    uint32_t heightPx) = 0;
  // Sends CLOSE if the channel is still open.
  virtual void close() = 0;
};

// Wraps a "session" channel that is about to be opened; the exit report is collected from
// the opening on.
std::unique_ptr<Session> makeSession(std::shared_ptr<Channel> channel);

}  // namespace vx::ssh
