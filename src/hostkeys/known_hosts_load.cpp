// Loading the known_hosts file: read it whole (read-only, never created), then parse.
#include "hostkeys/known_hosts.hpp"
#include "platform/files.hpp"

namespace vx::hostkeys {

Result<HostKeySet> loadKnownHosts(const std::string& path) {
  VX_TRY(Bytes content, platform::readFile(path));
  return parseKnownHosts(content, path);
}

}  // namespace vx::hostkeys
