// POSIX standard streams: plain reads and writes on descriptors 0, 1 and 2. Writes are
// serialised per stream because the session's copy threads and the main flow share them.
#include "platform/stdio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/system_error.hpp"

namespace vx::platform {

namespace {

// A regular file, or the null device (character device 1:3 on Linux).
bool neverWaits(int fd) {
  // A failed fstat answers false, so a descriptor that cannot be examined is treated as one that
  // may wait.
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

class DescriptorInput : public StdinFile {
 public:
  DescriptorInput(int fd, const char* name) : fd_(fd), name_(name) {}

  Result<size_t> read(uint8_t* buf, size_t n) override {
    // A zero-byte request returns 0 without touching the descriptor; callers read 0 as end of
    // input, so this must not be mistaken for a closed stream.
    if (n == 0) return size_t{0};
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      // EINTR retries the same read; any other error ends it with "read /dev/stdin: <message>".
      if (errno != EINTR) return std::unexpected(systemError("read", name_, errno));
    }
  }

  // F_GETFD fails only when the descriptor is not open, so a closed descriptor 0 reports the
  // absent handle -1.
  intptr_t handle() const override { return ::fcntl(fd_, F_GETFD) == -1 ? -1 : fd_; }
  bool readsWithoutWaiting() const override { return neverWaits(fd_); }

 private:
  int fd_;
  const char* name_;
};

class DescriptorOutput : public OutputStream {
 public:
  DescriptorOutput(int fd, const char* name) : fd_(fd), name_(name) {}

  Result<void> write(ByteView data) override {
    // The lock is held for the whole loop, so the bytes of one call are never interleaved with
    // another thread's write to the same stream.
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::write(fd_, data.data() + done, data.size() - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(systemError("write", name_, errno));
      }
      // A short write resumes at the first unwritten byte: writing 10 bytes that returns 4 retries
      // with the last 6.
      done += static_cast<size_t>(r);
    }
    return {};
  }
  using OutputStream::write;
  bool writesWithoutWaiting() const override { return neverWaits(fd_); }

 private:
  int fd_;
  const char* name_;
  std::mutex mu_;
};

}  // namespace

StdinFile& standardInput() {
  // Built on first call and shared by every later call, so all writers of one stream use the same
  // mutex.
  static DescriptorInput in(STDIN_FILENO, "/dev/stdin");
  return in;
}

OutputStream& standardOutput() {
  static DescriptorOutput out(STDOUT_FILENO, "/dev/stdout");
  return out;
}

OutputStream& standardError() {
  static DescriptorOutput err(STDERR_FILENO, "/dev/stderr");
  return err;
}

}  // namespace vx::platform
