// Target parsing; see target.hpp. Error messages quote the trimmed target text.
#include "cli/target.hpp"

#include <algorithm>

#include "util/hostport.hpp"
#include "util/text.hpp"

namespace vx::cli {

namespace {

// An optional sign and at least one decimal digit, with a value in 1..65535. Leading zeros
// are fine, so the digits are checked without accumulating beyond the range.
bool validPort(std::string_view port) {
  bool negative = false;
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) {
    negative = port[0] == '-';
    port.remove_prefix(1);
  }
  if (port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  if (negative) return false;  // only "-0..." could be in range, and zero is not
  return value >= 1;
}

}  // namespace

Result<Target> parseTarget(std::string_view text, const std::string& user, int64_t port) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return fail("empty SSH target");

  Target out;
  std::string_view hostPart = trimmed;
  if (size_t at = trimmed.rfind('@'); at != std::string_view::npos) {
    if (at == 0) return fail("empty user before @");
    out.user = user.empty() ? std::string(trimmed.substr(0, at)) : user;
    hostPart = trimmed.substr(at + 1);
  } else {
    out.user = user;
  }
  if (hostPart.empty()) return fail("empty host");

  const std::string defaultPort = std::to_string(port);
  std::string host;
  std::string portText;
  auto invalid = [&](const Error& cause) { return failWrap("invalid target " + quote(trimmed), cause); };
  if (hostPart.front() == '[') {
    auto split = splitHostPort(hostPart);
    if (split) {
      host = std::move(split->host);
      portText = std::move(split->port);
    } else if (hostPart.back() == ']') {
      host = std::string(hostPart.substr(1, hostPart.size() - 2));
      portText = defaultPort;
    } else {
      return invalid(split.error());
    }
  } else if (std::count(hostPart.begin(), hostPart.end(), ':') == 1) {
    auto split = splitHostPort(hostPart);
    if (!split) return invalid(split.error());
    host = std::move(split->host);
    portText = std::move(split->port);
  } else {
    host = std::string(hostPart);
    portText = defaultPort;
  }

  if (!validPort(portText)) return fail("invalid SSH port " + quote(portText));
  if (trimSpace(host).empty()) return fail("empty host");
  out.address = joinHostPort(host, portText);
  return out;
}

}  // namespace vx::cli
