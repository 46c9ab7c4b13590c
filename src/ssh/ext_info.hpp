// The extension-information message (RFC 8308): a count and name/value pairs. Only
// "server-sig-algs" is used.
#pragma once

#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::ssh {

inline constexpr uint8_t kMsgExtInfo = 7;

// The value of "server-sig-algs", if the message names it. A malformed pair list fails
// with "ssh: parse error in message type 7".
Result<std::optional<std::string>> parseServerSigAlgs(ByteView payload);

}  // namespace vx::ssh
