// Exit report collecting and outcome; see exit_report.hpp.
#include "ssh/exit_report.hpp"

#include "ssh/wire.hpp"
#include <string>

namespace vx::ssh {

// Searches a fixed table of eleven names written without a "SIG" prefix; matching is exact and
// case-sensitive, so "SIGTERM" or "term" gives 0.
int signalNumber(std::string_view name) {
  static constexpr struct {
    std::string_view name;
    int number;
  } kSignals[] = {
      {"ABRT", 6}, {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},
      {"KILL", 9}, {"PIPE", 13}, {"QUIT", 3},  {"SEGV", 11}, {"TERM", 15},
  };
  for (const auto& s : kSignals)
    if (s.name == name) return s.number;
  return 0;
}

Error exitError(const ExitReport& report) {
  std::string text = "Process exited with status " + std::to_string(report.status);
  // For status 1, signal "TERM" and message "gone", the text reads "Process exited with status 1
  // from signal TERM. Reason was: gone".
  if (!report.signal.empty()) text += " from signal " + report.signal;
  if (!report.message.empty()) text += ". Reason was: " + report.message;
  return Error(std::move(text), ErrorKind::Exit, report);
}

Error missingExitError() {
  return Error("wait: remote command exited without exit status or exit signal",
               ErrorKind::MissingExit);
}

bool ExitReportCollector::handleRequest(std::string_view type, ByteView payload) {
  if (type == "exit-status") {
    std::lock_guard lock(mu_);
    // After an "exit-signal" has failed to parse, later exit requests are still claimed as part of
    // the report but no longer change it.
    if (parseError_) return true;
    // Fewer than four bytes carry no status: such a request changes nothing.
    Reader r(payload);
    uint32_t status = r.uint32();
    if (r.ok()) report_.status = status;
    return true;
  }
  if (type == "exit-signal") {
    std::lock_guard lock(mu_);
    if (parseError_) return true;
    Reader r(payload);
    std::string_view signal = r.text();
    r.boolean();  // core dumped: not reported
    std::string_view message = r.text();
    std::string_view language = r.text();
    // An empty payload or bytes left after the four fields count as a parse error, and fields cut
    // short count as a short read. Only a complete request updates the signal, message and
    // language.
    if (payload.empty() || (r.ok() && !r.done())) {
      parseError_ = Error("ssh: parse error in message type 0");
    } else if (!r.ok()) {
      parseError_ = Error("ssh: short read");
    } else {
      report_.signal = signal;
      report_.message = message;
      report_.language = language;
    }
    return true;
  }
  return false;
}

Result<void> ExitReportCollector::outcome() const {
  std::lock_guard lock(mu_);
  if (parseError_) return fail(*parseError_);
  ExitReport r = report_;
  if (r.status == 0) return {};
  // A negative status is taken to mean that no "exit-status" arrived. With a signal it becomes 128
  // plus the signal's number, so TERM gives 143 and an unknown name gives 128.
  if (r.status < 0) {
    if (r.signal.empty()) return fail(missingExitError());
    r.status = 128 + signalNumber(r.signal);
  }
  return fail(exitError(r));
}

ExitReport ExitReportCollector::report() const {
  std::lock_guard lock(mu_);
  return report_;
}

}  // namespace vx::ssh
