// Where the known_hosts file lies and how it is prepared and appended to: by default next to
// the executable (the program runs from removable media with no user profile), else the same
// name in the temporary directory. Only whole lines are ever added at the end; nothing is
// rewritten, truncated or removed.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/stdio.hpp"
#include "util/error.hpp"

namespace vx::hostkeys {

inline constexpr std::string_view kKnownHostsFileName = "vexlo-ssh-known_hosts";

// The file name in the executable's directory; in the temporary directory when the
// executable's path is unknown. Never fails.
std::string defaultKnownHostsPath();

// The fallback: the file name in the system temporary directory.
std::string fallbackKnownHostsPath();

// Creates the missing directories and the file itself (empty) without changing an existing
// file; fails when the file cannot be opened for reading and appending (or, with OwnOnly, is
// not a file of our own that only we can write).
Result<void> ensureFile(const std::string& path,
                        platform::FileTrust trust = platform::FileTrust::Any);

// The file in use for the run. The fallback lies in the temporary directory, which other
// users can write on POSIX systems: a file planted there would make us trust their keys, so
// every open of it (preparation, loading, appending) demands a file of our own.
struct KnownHostsFile {
  std::string path;
  platform::FileTrust trust = platform::FileTrust::Any;
};

// The file to use for the run, prepared: the option's path when given (no fallback), else the
// default path, else (with a warning on err) the fallback path.
Result<KnownHostsFile> prepareKnownHostsFile(const std::string& knownHostsOption,
                                             platform::OutputStream& err);

// Appends line and a line feed with one write through an append-only handle, so lines of
// concurrent runs never interleave. The file is not created. When the file does not end with
// a line feed (edited by hand), the same write starts with one, so lines are never joined.
struct AppendError {
  enum class Stage { Open, Write, Close };
  Stage stage;
  Error error;
};
std::expected<void, AppendError> appendKnownHostsLine(
    const std::string& path, std::string_view line,
    platform::FileTrust trust = platform::FileTrust::Any);

}  // namespace vx::hostkeys
