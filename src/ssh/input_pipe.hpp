// The in-memory pipe between the task that reads the program's standard input and the task
// that forwards it to the channel. Bounded, so a fast input never piles up in memory; either
// side can close it: the reader at the end of its input (with the read error, if any), the
// session's wait when the channel has closed, which also releases a reader blocked in put().
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

class InputPipe {
 public:
  static constexpr size_t kCapacity = 128 * 1024;

  // Buffers handed back by the reading side for the writer to fill again.
  static constexpr size_t kSpares = 2;

  // Writer side: takes the chunk and leaves a used buffer in its place (empty if there is
  // none), so reading input allocates nothing per chunk. False once the reading side has
  // gone: the writer stops.
  bool put(Bytes& chunk) {
    std::unique_lock lock(mu_);
    if (queued_ >= kCapacity && !readerGone_) {
      writerWaiting_ = true;
      cv_.wait(lock, [&] { return queued_ < kCapacity || readerGone_; });
      writerWaiting_ = false;
    }
    if (readerGone_) return false;
    queued_ += chunk.size();
    chunks_.push_back(std::move(chunk));
    chunk.clear();
    if (!spares_.empty()) {
      chunk = std::move(spares_.back());
      spares_.pop_back();
    }
    bool wake = readerWaiting_;
    lock.unlock();
    // Woken after the unlock, so the other side does not wake only to wait for the lock.
    if (wake) cv_.notify_all();
    return true;
  }
  // End of input, with the read error if there was one.
  void closeWrite(std::optional<Error> readError = std::nullopt) {
    std::lock_guard lock(mu_);
    writerDone_ = true;
    readError_ = std::move(readError);
    cv_.notify_all();
  }

  enum class Got { Data, End, Closed };
  // Reader side: the next chunk (Data), the end of input (End; readError() tells how), or
  // Closed after closeRead(). The buffer that chunk held goes back to the writer.
  Got get(Bytes& chunk) {
    std::unique_lock lock(mu_);
    if (chunks_.empty() && !writerDone_ && !readerGone_) {
      readerWaiting_ = true;
      cv_.wait(lock, [&] { return !chunks_.empty() || writerDone_ || readerGone_; });
      readerWaiting_ = false;
    }
    if (readerGone_) return Got::Closed;
    if (chunks_.empty()) return Got::End;
    if (chunk.capacity() != 0 && spares_.size() < kSpares) spares_.push_back(std::move(chunk));
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= chunk.size();
    // A full pipe's writer is woken once half of it is free, not per chunk taken.
    bool wake = writerWaiting_ && queued_ <= kCapacity / 2;
    lock.unlock();
    if (wake) cv_.notify_all();
    return Got::Data;
  }
  std::optional<Error> readError() const {
    std::lock_guard lock(mu_);
    return readError_;
  }
  // The reading side has given up (closeRead).
  bool readClosed() const {
    std::lock_guard lock(mu_);
    return readerGone_;
  }
  // The reading side gives up; queued input is dropped.
  void closeRead() {
    std::lock_guard lock(mu_);
    readerGone_ = true;
    chunks_.clear();
    spares_.clear();
    queued_ = 0;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> chunks_;
  std::vector<Bytes> spares_;
  size_t queued_ = 0;
  bool writerDone_ = false;
  bool readerGone_ = false;
  bool writerWaiting_ = false;  // put() waits for room
  bool readerWaiting_ = false;  // get() waits for data
  std::optional<Error> readError_;
};

}  // namespace vx::ssh
