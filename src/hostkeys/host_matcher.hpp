// The host field of a known_hosts entry: a comma-separated host pattern list (negation with
// "!", byte wildcards "*" and "?", ports compared as text) or a hashed host name
// ("|1|salt|hash", HMAC-SHA1 over the normalized address). Parsing and matching are pure.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::hostkeys {

struct HostPattern {
  bool negate = false;
  std::string host;  // may hold "*" and "?"
  std::string port;  // compared as text: "022" is not "22"
};

struct HostPatternList {
  std::vector<HostPattern> patterns;
};

struct HashedHostName {
  Bytes salt;
  Bytes hash;
};

using HostMatcher = std::variant<HostPatternList, HashedHostName>;

// Parses a host field; a field beginning with "|" is a hashed host name.
Result<HostMatcher> parseHostField(std::string_view field);
Result<HostPatternList> parseHostPatternList(std::string_view field);
Result<HashedHostName> parseHashedHostName(std::string_view field);

// Byte-wise wildcard match: "?" is one byte, "*" any run of bytes, except that a "*" ending
// the pattern needs at least one byte ("srv*" does not match "srv"; "*" does not match "").
bool wildcardMatch(std::string_view pattern, std::string_view text);

bool matchesHost(const HostMatcher& matcher, std::string_view host, std::string_view port);

// The HMAC-SHA1 of the normalized address of host and port, keyed with salt.
Bytes hashHostName(ByteView salt, std::string_view host, std::string_view port);

}  // namespace vx::hostkeys
