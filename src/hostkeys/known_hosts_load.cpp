// Loading the known_hosts file: read in pieces (read-only, never created) and parsed line by
// line, so memory stays bounded by the line limit whatever the path leads to; a device that
// never ends a line (/dev/zero) fails as soon as the limit is passed.
#include <algorithm>
#include <array>

#include "hostkeys/known_hosts.hpp"
#include "platform/files.hpp"

namespace vx::hostkeys {

Result<HostKeySet> loadKnownHosts(const std::string& path, platform::FileTrust trust) {
  VX_TRY(auto file, platform::openRead(path, trust));
  KnownHostsBuilder builder(path);
  std::string pending;  // the start of a line whose line feed has not come yet
  std::array<uint8_t, 16384> buf;
  for (;;) {
    VX_TRY(size_t n, file->read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), n);
    for (;;) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (pending.empty()) {
        VX_TRY_VOID(builder.addLine(chunk.substr(0, nl)));
      } else {
        if (pending.size() + nl > kMaxLineBytes) return fail(lineTooLongError());
        pending.append(chunk.substr(0, nl));
        VX_TRY_VOID(builder.addLine(pending));
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (pending.size() + chunk.size() > kMaxLineBytes) return fail(lineTooLongError());
    pending.append(chunk);
  }
  if (!pending.empty()) VX_TRY_VOID(builder.addLine(pending));
  VX_TRY_VOID(file->close());
  return builder.take();
}

}  // namespace vx::hostkeys
