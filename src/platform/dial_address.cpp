// Dial address splitting; see dial_address.hpp.
#include "platform/dial_address.hpp"

#include "util/text.hpp"

namespace vx::platform {

namespace {

Error addressError(std::string_view address, std::string_view reason) {
  return Error("dial tcp " + std::string(address) + ": " + std::string(reason));
}

}  // namespace

// The last colon separates the port, so "[::1]:22" splits into "[::1]" and "22". An unbracketed
// host that still holds a colon is refused, since its port could not be told apart.
Result<DialTarget> splitDialAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(addressError(address, "missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(addressError(address, "too many colons in address"));
  }
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(addressError(address, "invalid port " + quote(port)));
  // The range is checked after every digit, so a long digit string fails before the uint32_t can
  // overflow: "65536" fails on its last digit, while "+0022" yields 22.
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(addressError(address, "invalid port " + quote(port)));
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return fail(addressError(address, "invalid port " + quote(port)));
  }
  return DialTarget{std::string(host), static_cast<uint16_t>(value)};
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  // Appended piece by piece: "[" + text makes GCC 12 at -O3 warn falsely (-Wrestrict).
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  out += v6 ? "]:" : ":";
  out += std::to_string(port);
  return out;
}

}  // namespace vx::platform
