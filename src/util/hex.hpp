// Hexadecimal encoding and decoding.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::hex {

std::string encode(ByteView data);  // lower case
// Errors: "hex: invalid byte: U+0047 'G'", "hex: odd length hex string".
Result<Bytes> decode(std::string_view text);

}  // namespace vx::hex
