// Splitting a dial address into host and numeric port, shared by the platform socket code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vx::platform {

struct DialTarget {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// "host:port" or "[host]:port"; the port is decimal with an optional "+" and leading zeros.
// Errors read "dial tcp <address>: <reason>".
Result<DialTarget> splitDialAddress(std::string_view address);

// "ip:port", with brackets around an IPv6 address.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace vx::platform
