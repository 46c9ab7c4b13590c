// The exit report of a session: the server's channel requests ("exit-status", "exit-signal" and
// any other type), each a whole CHANNEL_REQUEST message, then the outcome and its text.
#include "message_sequence.hpp"
#include "ssh/exit_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::ssh::ExitReportCollector collector;
  for (vx::ByteView m : vx::fuzz::messageSequence(vx::ByteView(data, size))) {
    vx::ssh::Reader r(m);
    r.byte();    // message number
    r.uint32();  // recipient channel
    std::string_view type = r.text();
    r.boolean();  // want reply
    vx::ByteView rest = r.rest();
    if (r.ok()) (void)collector.handleRequest(type, rest);
  }
  auto outcome = collector.outcome();
  if (!outcome) (void)outcome.error().text();
  (void)vx::ssh::exitError(collector.report());
  (void)vx::ssh::signalNumber(collector.report().signal);
  return 0;
}
