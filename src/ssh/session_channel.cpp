// A session channel: its requests ("pty-req", "exec", "shell", "window-change"), the binding
// of the program's streams with the tasks that copy them, the exit report, and the wait.
//
// Tasks once the session has started: an input reader (standard input into an in-memory
// pipe; never joined, since it may sit in a read of standard input until the process ends),
// a forwarder (pipe to channel, then channel EOF), and one copier each for output and error.
// The wait joins the last three, so everything received before the close is written out.
//
// Streams that never make their reader or writer wait for someone else take a shorter way,
// which spares a thread hand-over per chunk: input from a regular file is read by the
// forwarder itself, and output to a regular file or the null device is written by the
// connection's reader as it arrives (see Channel::writeDirectly).
#include "ssh/session_channel.hpp"

#include <thread>
#include <vector>

#include "ssh/channel.hpp"
#include "ssh/exit_report.hpp"
#include "ssh/input_pipe.hpp"
#include "ssh/wire.hpp"

namespace vx::ssh {
namespace {

// Large reads keep the per-packet cost of an upload low (each chunk goes to the socket in one
// write). Input that the forwarder reads itself is a file, which fills any read; input from a
// pipe comes in at most the pipe's 64 KiB a read, and a console read returns what was typed,
// so larger buffers there would only hold memory.
constexpr size_t kInputChunk = 128 * 1024;
constexpr size_t kPipedInputChunk = 64 * 1024;

void readInput(platform::InputStream& in, InputPipe& pipe) {
  Bytes chunk;
  for (;;) {
    chunk.resize(kPipedInputChunk);  // a buffer back from the forwarder keeps its capacity
    auto n = in.read(chunk.data(), chunk.size());
    if (!n) return pipe.closeWrite(n.error());
    if (*n == 0) return pipe.closeWrite();
    chunk.resize(*n);
    if (!pipe.put(chunk)) return;
  }
}

class SessionChannel final : public Session {
 public:
  explicit SessionChannel(std::shared_ptr<Channel> channel)
      : channel_(std::move(channel)), report_(std::make_shared<ExitReportCollector>()) {
    // The handler holds the collector, not the session: the channel can outlive the session.
    channel_->setRequestHandler([report = report_](std::string_view type, bool wantReply,
                                                   ByteView payload) {
      if (report->handleRequest(type, payload)) return RequestAnswer::None;
      return wantReply ? RequestAnswer::Failure : RequestAnswer::None;
    });
  }

  ~SessionChannel() override {
    if (!started_) return;
    // Only reached without a wait on an early way out: make every task end before joining.
    channel_->close();
    channel_->abandon();
    pipe_->closeRead();
    joinTasks();
  }

  void bindStreams(platform::InputStream* in, platform::OutputStream* out,
                   platform::OutputStream* err) override {
    in_ = in;
    out_ = out;
    err_ = err;
  }

  Result<void> requestPty(std::string_view term, uint32_t columns, uint32_t rows,
                          uint32_t widthPx, uint32_t heightPx, ByteView modes) override {
    Writer w;
    w.string(term).uint32(columns).uint32(rows).uint32(widthPx).uint32(heightPx).string(modes);
    VX_TRY(bool ok, channel_->request("pty-req", true, w.bytes()));
    if (!ok) return fail("ssh: pty-req failed");
    return {};
  }

  Result<void> start(std::string_view command) override {
    VX_TRY_VOID(checkNotStarted());
    Writer w;
    w.string(command);
    VX_TRY(bool ok, channel_->request("exec", true, w.bytes()));
    if (!ok) return fail("ssh: command " + std::string(command) + " failed");
    startCopying();
    return {};
  }

  Result<void> shell() override {
    VX_TRY_VOID(checkNotStarted());
    VX_TRY(bool ok, channel_->request("shell", true, {}));
    if (!ok) return fail("ssh: could not start shell");
    startCopying();
    return {};
  }

  Result<void> wait() override {
    if (!started_) return fail("ssh: session not started");
    if (waited_) return fail("ssh: session already waited on");
    waited_ = true;
    channel_->waitClosed();
    // The forwarder must not wait for standard input, which may never end.
    pipe_->closeRead();
    joinTasks();
    // Output written by the connection's reader: a loss of the connection seen by another
    // thread may have closed the channel while a write was still under way.
    channel_->waitDirectWrites();
    return outcome();
  }

  Result<void> windowChange(uint32_t columns, uint32_t rows, uint32_t widthPx,
                            uint32_t heightPx) override {
    Writer w;
    w.uint32(columns).uint32(rows).uint32(widthPx).uint32(heightPx);
    VX_TRY_VOID(channel_->request("window-change", false, w.bytes()));
    return {};
  }

  void close() override { channel_->close(); }

 private:
  Result<void> checkNotStarted() const {
    if (started_) return fail("ssh: session already started");
    return {};
  }

  void startCopying() {
    started_ = true;
    pipe_ = std::make_shared<InputPipe>();
    bool readHere = in_ && in_->readsWithoutWaiting();
    if (in_ && !readHere) {
      // Left running: it may be blocked on standard input long after the session ended.
      std::thread([pipe = pipe_, in = in_] { readInput(*in, *pipe); }).detach();
    } else if (!in_) {
      pipe_->closeWrite();
    }
    forwarder_ = std::thread([this, readHere] {
      finishInput(readHere ? forwardFile() : forwardPipe());
    });
    startOutput(Channel::Stream::Data, out_, outputCopier_);
    startOutput(Channel::Stream::Stderr, err_, errorCopier_);
  }

  // Input the forwarder reads itself: a read never waits for anyone, so the wait's closing
  // of the pipe still stops it after at most one chunk.
  std::optional<Error> forwardFile() {
    Bytes chunk(kInputChunk);
    while (!pipe_->readClosed()) {
      auto n = in_->read(chunk.data(), chunk.size());
      if (!n) return n.error();
      if (*n == 0) return std::nullopt;
      if (auto w = channel_->write(ByteView(chunk).first(*n)); !w) return w.error();
    }
    return std::nullopt;
  }

  std::optional<Error> forwardPipe() {
    Bytes chunk;
    for (;;) {
      switch (pipe_->get(chunk)) {
        case InputPipe::Got::Data:
          if (auto w = channel_->write(chunk); !w) {
            pipe_->closeRead();
            return w.error();
          }
          break;
        case InputPipe::Got::End: return pipe_->readError();
        case InputPipe::Got::Closed: return std::nullopt;
      }
    }
  }

  void finishInput(std::optional<Error> result) {
    // End of local input becomes end of the remote program's input. A channel that is
    // already closed needs no EOF, so that failure is not one.
    auto eof = channel_->sendEof();
    if (!result && !eof && !eof.error().is(ErrorKind::Eof)) result = eof.error();
    finishCopy(std::move(result));
  }

  void startOutput(Channel::Stream stream, platform::OutputStream* sink, std::thread& copier) {
    if (sink && sink->writesWithoutWaiting()) {
      // A failure closes the channel from the channel's side (the reader must not send).
      channel_->writeDirectly(stream, [this, sink](ByteView data) {
        auto w = sink->write(data);
        if (w) return true;
        recordLocalFailure(w.error());
        finishCopy(w.error());
        return false;
      });
      return;
    }
    copier = std::thread([this, stream, sink] { copyOutput(stream, sink); });
  }

  void copyOutput(Channel::Stream stream, platform::OutputStream* sink) {
    std::optional<Error> result;
    Bytes buf;
    while (channel_->take(stream, buf)) {
      if (!result && sink) {
        if (auto w = sink->write(buf); !w) {
          result = w.error();
          giveUp(*result);
        }
      }
      // Written (or dropped after a failure): the server may send that much more. Draining
      // after a failure keeps the server from stalling until the channel is closed.
      channel_->release(buf.size());
      buf.clear();
    }
    finishCopy(std::move(result));
  }

  // Output can no longer be written: close the channel, which ends the remote program,
  // rather than letting it run on for nobody.
  void giveUp(const Error& why) {
    recordLocalFailure(why);
    channel_->close();
  }

  void recordLocalFailure(const Error& why) {
    std::lock_guard lock(resultsMu_);
    if (!localFailure_) localFailure_ = why;
  }

  void finishCopy(std::optional<Error> result) {
    if (!result) return;
    std::lock_guard lock(resultsMu_);
    copyFailures_.push_back(std::move(*result));
  }

  void joinTasks() {
    for (std::thread* t : {&forwarder_, &outputCopier_, &errorCopier_})
      if (t->joinable()) t->join();
  }

  Result<void> outcome() {
    auto exit = report_->outcome();
    std::lock_guard lock(resultsMu_);
    if (!exit) {
      // When the channel ended for a reason of ours or a broken message, that reason is
      // what the user needs, not the missing report it caused.
      if (exit.error().is(ErrorKind::MissingExit)) {
        if (localFailure_) return fail(*localFailure_);
        if (auto violation = channel_->failure()) return fail(*violation);
      }
      return exit;
    }
    if (!copyFailures_.empty()) return fail(copyFailures_.front());
    if (auto violation = channel_->failure()) return fail(*violation);
    return {};
  }

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<ExitReportCollector> report_;
  platform::InputStream* in_ = nullptr;
  platform::OutputStream* out_ = nullptr;
  platform::OutputStream* err_ = nullptr;
  bool started_ = false;
  bool waited_ = false;
  std::shared_ptr<InputPipe> pipe_;
  std::thread forwarder_, outputCopier_, errorCopier_;
  std::mutex resultsMu_;
  std::vector<Error> copyFailures_;  // in the order the copies ended
  std::optional<Error> localFailure_;
};

}  // namespace

std::unique_ptr<Session> makeSession(std::shared_ptr<Channel> channel) {
  return std::make_unique<SessionChannel>(std::move(channel));
}

}  // namespace vx::ssh
