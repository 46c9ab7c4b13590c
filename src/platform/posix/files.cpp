// POSIX file-system services; see files.hpp.
#include "platform/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/path_text.hpp"
#include "platform/system_error.hpp"

namespace vx::platform {

namespace {

constexpr auto kStyle = pathtext::Style::Posix;

// Owns the descriptor. fd_ is -1 once close() has run, which also keeps the destructor from
// closing it a second time.
class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return std::unexpected(systemError("read", path_, errno));
    }
  }

  // The system may write fewer bytes than asked, so the loop resumes at the first unwritten byte
  // until all are written or an error other than EINTR occurs.
  Result<void> write(ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::write(fd_, data.data() + done, data.size() - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(systemError("write", path_, errno));
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  // The descriptor is forgotten before closing, so a failed close is not retried and a second call
  // reports EBADF. An EINTR from close is taken as success.
  Result<void> close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return std::unexpected(systemError("close", path_, EBADF));
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(systemError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Why an opened descriptor is not a file of our own that only we can write, if it is not.
std::optional<std::string> notOwnOnly(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "cannot inspect it: " + systemMessage(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_uid != ::geteuid())
    return "owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
           std::to_string(::geteuid()) + ")";
  // Only the permission bits go into the message, as four octal digits: a file with mode 0666
  // reads "writable by group or others (mode 0666)".
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  // A link count above one is refused too, because the name is then not the file's only path.
  if (st.st_nlink != 1) return std::string("has other hard links");
  return std::nullopt;
}

Result<std::unique_ptr<File>> openWith(std::string_view path, int flags,
                                       FileTrust trust = FileTrust::Any) {
  std::string p(path);
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared once the
  // descriptor proved to be a regular file.
  if (trust == FileTrust::OwnOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    // The mode 0600 applies only when the flags include O_CREAT, as in openReadAppend.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    // With O_NOFOLLOW, ELOOP means the last path element is a symbolic link, which gets its own
    // refusal text.
    if (trust == FileTrust::OwnOnly && e == ELOOP)
      return fail("open " + p + ": refused, a symbolic link");
    return std::unexpected(systemError("open", p, e));
  }
  // The descriptor is wrapped before the checks, so a refused open closes it when file is dropped
  // on return.
  auto file = std::make_unique<PosixFile>(fd, p);
  if (trust == FileTrust::OwnOnly) {
    if (auto why = notOwnOnly(fd)) return fail("open " + p + ": refused, " + *why);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return file;
}

// stat follows symbolic links, so a link to a directory counts as a directory. *exists is false
// whenever stat fails, for any reason.
bool isDirectory(const std::string& p, bool* exists) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    *exists = false;
    return false;
  }
  *exists = true;
  return S_ISDIR(st.st_mode);
}

}  // namespace

char pathSeparator() { return '/'; }

Result<std::string> executablePath() {
  std::vector<char> buf(1024);
  for (;;) {
    // readlink writes no terminating NUL and truncates without error. A result that fills the
    // whole buffer may be cut off, so the buffer grows by 1024 and the call is repeated.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(systemError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() + 1024);
  }
}

std::string tempDirectory() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. Trailing slashes are removed but "/" itself is kept, so
  // "/var/tmp//" gives "/var/tmp".
  std::string dir = (env && *env) ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string cleanPath(std::string_view path) { return pathtext::clean(path, kStyle); }
std::string joinPath(std::string_view dir, std::string_view name) { return pathtext::join(dir, name, kStyle); }
std::string directoryOf(std::string_view path) { return pathtext::directoryOf(path, kStyle); }

Result<void> createDirectories(std::string_view path) {
  std::string p(path);
  bool exists;
  if (isDirectory(p, &exists)) return {};
  if (exists) return std::unexpected(systemError("mkdir", p, ENOTDIR));
  // Parent first: drop trailing separators, then the last element.
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  // For "a/b//c/" the trailing slash is skipped, cut stops after "b//", and the slashes before it
  // are dropped, leaving the parent "a/b". For "/x" cut reaches 0, so no parent is made and "/" is
  // never passed to mkdir.
  size_t cut = end;
  while (cut > 0 && p[cut - 1] != '/') --cut;
  while (cut > 0 && p[cut - 1] == '/') --cut;
  if (cut > 0) {
    VX_TRY_VOID(createDirectories(std::string_view(p).substr(0, cut)));
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; only a directory is fine.
    if (isDirectory(p, &exists)) return {};
    return std::unexpected(systemError("mkdir", p, e));
  }
  return {};
}

Result<std::unique_ptr<File>> openReadAppend(std::string_view path, FileTrust trust) {
  return openWith(path, O_RDWR | O_APPEND | O_CREAT, trust);
}

Result<std::unique_ptr<File>> openAppendOnly(std::string_view path, FileTrust trust) {
  return openWith(path, O_WRONLY | O_APPEND, trust);
}

Result<std::unique_ptr<File>> openRead(std::string_view path, FileTrust trust) {
  return openWith(path, O_RDONLY, trust);
}

// The file is read in 8 KiB chunks until read returns 0. A close failure still fails the whole
// call, and what was read is discarded.
Result<Bytes> readFile(std::string_view path) {
  VX_TRY(auto file, openRead(path));
  Bytes out;
  uint8_t buf[8192];
  for (;;) {
    VX_TRY(size_t n, file->read(buf, sizeof buf));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  VX_TRY_VOID(file->close());
  return out;
}

}  // namespace vx::platform
