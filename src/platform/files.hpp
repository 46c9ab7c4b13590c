// File-system services: the executable's path, the temporary directory, lexical path
// handling with the platform's separator, directory creation, and the file opens the
// known-hosts file needs (read+append without truncation, append-only without creation).
// Paths are UTF-8 text on every platform; errors read "<op> <path>: <system message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::platform {

// '\\' on Windows, '/' elsewhere.
char pathSeparator();

// Full path of the running executable (GetModuleFileNameW; /proc/self/exe).
Result<std::string> executablePath();

// The system temporary directory (GetTempPath2W, else GetTempPathW; TMPDIR, else /tmp) without
// a trailing separator unless it is a root. Empty when the system reports none.
std::string tempDirectory();

// Lexical cleaning: on Windows '/' becomes '\\'; repeated separators collapse, "." elements
// vanish, ".." removes the element before it (never above a root or volume). "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins the parts with one separator and cleans the result. Empty parts contribute nothing;
// when every part is empty the result is empty.
std::string joinPath(std::string_view dir, std::string_view name);

// Everything before the last separator ('\\' or '/' on Windows, '/' elsewhere), where a root
// ("/", "C:\\") keeps its separator. Empty when the path has no separator ("C:" stays on
// Windows for "C:name").
std::string directoryOf(std::string_view path);

// Creates every missing directory of `path` (itself included), outermost first, with mode
// 0700. Existing directories are fine; an existing non-directory fails.
Result<void> createDirectories(std::string_view path);

// An open file. Closing is explicit so its error can be reported; the destructor closes
// silently if close() was not called.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes; 0 at end of file.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // Writes all bytes with one system write call where the system allows it.
  virtual Result<void> write(ByteView data) = 0;
  virtual Result<void> close() = 0;
};

// What an open demands of the file beyond the access itself.
//   Any: whatever the path leads to.
//   OwnOnly: for a file in a directory that other users can write (the temporary directory
//   on POSIX), where someone else may have planted it: the last path element must not be a
//   symbolic link (O_NOFOLLOW), and the opened descriptor must be a regular file with one
//   link, owned by the current user, that neither group nor others may write. Anything else
//   fails with "open <path>: refused, <why>". The checks look at the opened descriptor, so
//   nothing can be swapped in between. On Windows the temporary directory belongs to the
//   user alone, so OwnOnly opens exactly like Any there.
enum class FileTrust { Any, OwnOnly };

// For reading and appending, created (mode 0600) when missing, never truncated. On Windows
// CreateFileW with GENERIC_READ plus the append-only write rights, OPEN_ALWAYS.
Result<std::unique_ptr<File>> openReadAppend(std::string_view path,
                                             FileTrust trust = FileTrust::Any);

// For appending only (mode 0600), never created. On Windows the append-only write rights
// without read access, OPEN_EXISTING.
Result<std::unique_ptr<File>> openAppendOnly(std::string_view path,
                                             FileTrust trust = FileTrust::Any);

// For reading only.
Result<std::unique_ptr<File>> openRead(std::string_view path, FileTrust trust = FileTrust::Any);

// The whole content of a file (open, read to the end, close).
Result<Bytes> readFile(std::string_view path);

}  // namespace vx::platform
