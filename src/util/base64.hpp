// Standard base64 (RFC 4648 alphabet). Decoding errors read
// "illegal base64 data at input byte N" with N counted from 0.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::base64 {

std::string encode(ByteView data, bool padded = true);
// padded: "=" padding required (standard); otherwise padding is refused.
// CR and LF inside the input are skipped.
Result<Bytes> decode(std::string_view text, bool padded = true);

}  // namespace vx::base64
