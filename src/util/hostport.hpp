// Splits "host:port", "[host]:port" into host and port text. Errors read
// "address <text>: <reason>" with the reasons "missing port in address",
// "missing ']' in address", "too many colons in address", "unexpected '[' in address",
// "unexpected ']' in address". Nothing is resolved or validated beyond the brackets.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vx {

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view text);

// "host:port", or "[host]:port" when the host contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vx
