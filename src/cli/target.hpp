// Splits the target text ([user@]host, [user@]host:port, [user@][host]:port, a bare IPv6
// address) into the login user and the dial address. No name lookup: text only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vx::cli {

struct Target {
  std::string user;  // may be empty: the driver then asks for one
  // "host:port", or "[host]:port" when the host contains a colon; host and port text exactly
  // as cut from the target.
  std::string address;
};

// `user` overrides the user named in the target; `port` (already in 1..65535) is used when
// the target names none.
Result<Target> parseTarget(std::string_view text, const std::string& user, int64_t port);

}  // namespace vx::cli
