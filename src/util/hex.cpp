// Hexadecimal encoding and decoding.
#include "util/hex.hpp"

#include "util/text.hpp"

namespace vx::hex {

// Two lower-case digits per byte, high nibble first.
std::string encode(ByteView data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

static int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes whole pairs first, so a bad character in any pair is reported before an odd length. For
// example, "0G" reports U+0047 'G' and "abc" reports odd length.
Result<Bytes> decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = digitValue(text[i]);
    int lo = digitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? text[i] : text[i + 1];
      unsigned char ub = static_cast<unsigned char>(bad);
      // Only printable ASCII is quoted after its code.
      if (ub >= 0x20 && ub < 0x7F)
        return fail(format("hex: invalid byte: U+%04X '%c'", ub, bad));
      return fail(format("hex: invalid byte: U+%04X", ub));
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // A lone final character is checked before the length, so "abG" reports the invalid byte
    // rather than the odd length.
    if (digitValue(text[i]) < 0) {
      unsigned char ub = static_cast<unsigned char>(text[i]);
      return fail(format("hex: invalid byte: U+%04X", ub));
    }
    return fail("hex: odd length hex string");
  }
  return out;
}

}  // namespace vx::hex
