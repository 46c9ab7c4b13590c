// Location, preparation and appending of the known_hosts file; see known_hosts_location.hpp.
#include "hostkeys/known_hosts_location.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "util/text.hpp"

namespace vx::hostkeys {

std::string fallbackKnownHostsPath() {
  return platform::joinPath(platform::tempDirectory(), kKnownHostsFileName);
}

std::string defaultKnownHostsPath() {
  auto exe = platform::executablePath();
  if (!exe) return fallbackKnownHostsPath();
  return platform::joinPath(platform::directoryOf(*exe), kKnownHostsFileName);
}

Result<void> ensureFile(const std::string& path, platform::FileTrust trust) {
  std::string dir = platform::directoryOf(path);
  if (!dir.empty()) VX_TRY_VOID(platform::createDirectories(dir));
  VX_TRY(auto file, platform::openReadAppend(path, trust));
  return file->close();
}

Result<KnownHostsFile> prepareKnownHostsFile(const std::string& knownHostsOption,
                                             platform::OutputStream& err) {
  if (!knownHostsOption.empty()) {
    if (auto ok = ensureFile(knownHostsOption); !ok)
      return failWrap("prepare known_hosts " + knownHostsOption, ok.error());
    return KnownHostsFile{knownHostsOption};
  }
  std::string path = defaultKnownHostsPath();
  auto prepared = ensureFile(path);
  if (prepared) return KnownHostsFile{path};

  std::string fallback = fallbackKnownHostsPath();
  if (fallback == path) return failWrap("prepare known_hosts " + path, prepared.error());
  (void)err.write("WARNING: cannot write " + path + "; using " + fallback + " for host keys.\n");
  if (auto ok = ensureFile(fallback, platform::FileTrust::OwnOnly); !ok)
    return failWrap("prepare fallback known_hosts " + fallback, ok.error());
  return KnownHostsFile{fallback, platform::FileTrust::OwnOnly};
}

namespace {

struct Tail {
  uint64_t size = 0;
  uint8_t last = 0;
};

std::optional<Tail> readTail(const std::string& path, platform::FileTrust trust) {
  auto file = platform::openRead(path, trust);
  if (!file) return std::nullopt;
  std::array<uint8_t, 4096> buf;
  Tail tail;
  for (;;) {
    auto n = (*file)->read(buf.data(), buf.size());
    if (!n) return std::nullopt;
    if (*n == 0) break;
    tail.size += *n;
    tail.last = buf[*n - 1];
  }
  (void)(*file)->close();
  return tail;
}

// Whether the file ends in a line without its line feed (edited by hand). Reads are not atomic
// against another run's append in progress, which can look like an unterminated line for a
// moment; only a tail that stays unterminated while the size stays put counts. Any failure to
// read counts as "no": the append itself then reports what is wrong.
bool endsWithoutNewline(const std::string& path, platform::FileTrust trust) {
  auto tail = readTail(path, trust);
  for (int tries = 0; tries < 5; ++tries) {
    if (!tail || tail->size == 0 || tail->last == '\n') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto again = readTail(path, trust);
    if (again && again->size == tail->size) return again->last != '\n';
    tail = again;
  }
  return false;  // other runs keep appending whole lines
}

}  // namespace

std::expected<void, AppendError> appendKnownHostsLine(const std::string& path,
                                                      std::string_view line,
                                                      platform::FileTrust trust) {
  using Stage = AppendError::Stage;
  bool needsLeadingNewline = endsWithoutNewline(path, trust);
  auto file = platform::openAppendOnly(path, trust);
  if (!file) return std::unexpected(AppendError{Stage::Open, std::move(file).error()});

  std::string record;
  if (needsLeadingNewline) record += '\n';
  record.append(line);
  record += '\n';
  auto written = (*file)->write(asBytes(record));
  auto closed = (*file)->close();
  if (!written) return std::unexpected(AppendError{Stage::Write, std::move(written).error()});
  if (!closed) return std::unexpected(AppendError{Stage::Close, std::move(closed).error()});
  return {};
}

}  // namespace vx::hostkeys
