// Normalized addresses: the form in which a host is written to known_hosts and hashed
// ("host" for port 22, "[host]:port" otherwise).
#pragma once

#include <string>
#include <string_view>

namespace vx::hostkeys {

// "10.0.0.2:22" -> "10.0.0.2", "10.0.0.2:2222" -> "[10.0.0.2]:2222", "[fe80::1]:22" ->
// "fe80::1", "host" -> "host", "[host]" -> "host". A text that does not split as host and
// port is a host on port 22.
std::string normalizeAddress(std::string_view address);

}  // namespace vx::hostkeys
