// The identification exchange (RFC 4253 section 4.2): our line goes out first; the server's
// is read byte by byte, skipping lines that do not begin with "SSH-", within 255 bytes in all.
#pragma once

#include <string>
#include <string_view>

#include "ssh/packet.hpp"
#include "util/error.hpp"

namespace vx::ssh {

// Our identification without CR LF; the software version has no spaces or minus signs.
inline constexpr std::string_view kClientVersion = "SSH-2.0-VexloSSH_1.0.0";
inline constexpr size_t kMaxVersionBytes = 255;

// The server's identification line without its line end. Errors: "ssh: overflow reading
// version string", or the source's error ("EOF" at the end of the stream).
Result<std::string> readServerVersion(ByteSource& src);

}  // namespace vx::ssh
