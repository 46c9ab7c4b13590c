// Host/port splitting and joining; see hostport.hpp.
#include "util/hostport.hpp"

namespace vx {

namespace {

std::unexpected<Error> addressError(std::string_view text, std::string_view reason) {
  std::string msg;
  msg.reserve(text.size() + reason.size() + 10);
  msg.append("address ").append(text).append(": ").append(reason);
  return fail(std::move(msg));
}

}  // namespace

// Cuts at the last colon, so the port is everything after it and may be empty: "host:" gives port
// "". "[::1]:22" gives host "::1", "a:b:22" has too many colons, and "[::1]x:22" is missing a
// port.
Result<HostPort> splitHostPort(std::string_view text) {
  size_t lastColon = text.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(text, "missing port in address");
  HostPort out;
  size_t afterHost;  // position from which no '[' may appear
  size_t closeSearch;  // position from which no ']' may appear
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return addressError(text, "missing ']' in address");
    if (close + 1 == text.size()) return addressError(text, "missing port in address");
    if (close + 1 != lastColon) {
      if (text[close + 1] == ':') return addressError(text, "too many colons in address");
      return addressError(text, "missing port in address");
    }
    out.host = std::string(text.substr(1, close - 1));
    // No second '[' may appear after the opening one, and no ']' after the closing one.
    afterHost = 1;
    closeSearch = close + 1;
  } else {
    out.host = std::string(text.substr(0, lastColon));
    if (out.host.find(':') != std::string::npos) return addressError(text, "too many colons in address");
    afterHost = 0;
    // An unbracketed host may contain no brackets at all.
    closeSearch = 0;
  }
  if (text.find('[', afterHost) != std::string_view::npos) return addressError(text, "unexpected '[' in address");
  if (text.find(']', closeSearch) != std::string_view::npos) return addressError(text, "unexpected ']' in address");
  out.port = std::string(text.substr(lastColon + 1));
  return out;
}

// Brackets are added when the host contains a colon, so ("::1", "22") gives "[::1]:22". The
// reserve covers both brackets and the colon.
std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracketed) out.push_back('[');
  out.append(host);
  if (bracketed) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace vx
