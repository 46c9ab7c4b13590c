// Address normalization for known_hosts; see address.hpp.
#include "hostkeys/address.hpp"

#include "util/hostport.hpp"

namespace vx::hostkeys {

std::string normalizeAddress(std::string_view address) {
  std::string host(address), port = "22";
  if (auto parts = splitHostPort(address)) {
    host = std::move(parts->host);
    port = std::move(parts->port);
  }
  // Brackets left on the host, such as a bare "[host]" that does not split, are stripped so both
  // output forms start from the bare host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Only the exact text "22" drops the port; "022" keeps the bracketed form.
  if (port == "22") return host;
  return "[" + host + "]:" + port;
}

}  // namespace vx::hostkeys
