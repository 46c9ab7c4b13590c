// Standard base64; the decoder reports the first bad byte's position.
#include "util/base64.hpp"

#include <array>

#include "util/text.hpp"

namespace vx::base64 {

static constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Example: "Ma" leaves rest 2, giving "TWE", plus "=" when padded. One leftover byte gives two
// characters and "==".
std::string encode(ByteView data, bool padded) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Built once. Every byte outside the alphabet maps to 0xFF, which decode treats as '=', a newline
// or an error.
static const std::array<uint8_t, 256>& decodeMap() {
  static const std::array<uint8_t, 256> map = [] {
    std::array<uint8_t, 256> m{};
    m.fill(0xFF);
    for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return m;
  }();
  return map;
}

static Error corrupt(size_t pos) {
  return Error(format("illegal base64 data at input byte %zu", pos));
}

// Each round collects four non-newline characters. A round that meets '=' or the end of input
// emits fewer bytes and is the last.
Result<Bytes> decode(std::string_view src, bool padded) {
  const auto& map = decodeMap();
  Bytes out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto isNl = [&](size_t k) { return src[k] == '\n' || src[k] == '\r'; };
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ending on a quartet boundary is complete. A single leftover character, or any
        // leftover when padding is required, is an error whose position counts back j bytes from
        // the end.
        if (j == 0) return out;
        if (j == 1 || padded) return std::unexpected(corrupt(si - j));
        dlen = j;
        end = true;
        break;
      }
      uint8_t in = static_cast<uint8_t>(src[si]);
      ++si;
      uint8_t v = map[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's ++j so the newline takes no slot; at j == 0 the unsigned wrap-around
        // brings j back to 0.
        --j;
        continue;
      }
      if (in != '=' || !padded) return std::unexpected(corrupt(si - 1));
      // '=' may stand only third or fourth. In third place a second '=' must follow, with newlines
      // allowed between, and only newlines may come after it.
      if (j < 2) return std::unexpected(corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && isNl(si)) ++si;
        if (si == src.size()) return std::unexpected(corrupt(src.size()));
        if (src[si] != '=') return std::unexpected(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNl(si)) ++si;
      if (si < src.size()) return std::unexpected(corrupt(si));
      dlen = j;
      end = true;
      break;
    }
    // Example: "TWE=" stops with dlen 3 and yields the two bytes of "Ma"; "TQ==" stops with dlen 2
    // and yields one byte.
    uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
    if (dlen >= 2) out.push_back(static_cast<uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<uint8_t>(val));
    if (end) return out;
  }
}

}  // namespace vx::base64
