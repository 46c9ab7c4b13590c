// Host field parsing and matching for known_hosts entries; see host_matcher.hpp.
#include "hostkeys/host_matcher.hpp"

#include "crypto/hash.hpp"
#include "hostkeys/address.hpp"
#include "util/base64.hpp"
#include "util/hostport.hpp"
#include "util/text.hpp"

namespace vx::hostkeys {

Result<HostPatternList> parseHostPatternList(std::string_view field) {
  HostPatternList list;
  for (const std::string& element : split(field, ',')) {
    if (element.empty()) continue;
    HostPattern p;
    std::string_view rest = element;
    if (rest.front() == '!') {
      p.negate = true;
      rest.remove_prefix(1);
      if (rest.empty()) return fail("knownhosts: negation without following hostname");
    }
    auto parts = splitHostPort(rest);
    if (parts) {
      p.host = std::move(parts->host);
      p.port = std::move(parts->port);
    } else if (rest.front() == '[') {
      // A bracketed element must name its port; its splitting error is the reason.
      return fail(std::move(parts).error());
    } else {
      p.host = std::string(rest);
      p.port = "22";
    }
    list.patterns.push_back(std::move(p));
  }
  return list;
}

Result<HashedHostName> parseHashedHostName(std::string_view field) {
  std::vector<std::string> parts = split(field, '|');
  if (parts.size() != 4) return fail("knownhosts: got " + std::to_string(parts.size()) + " components, want 3");
  if (parts[1] != "1")
    return fail("knownhosts: got hash type " + parts[1] + ", must be '1'");
  HashedHostName hashed;
  VX_TRY(hashed.salt, base64::decode(parts[2]));
  VX_TRY(hashed.hash, base64::decode(parts[3]));
  return hashed;
}

Result<HostMatcher> parseHostField(std::string_view field) {
  if (!field.empty() && field.front() == '|') {
    VX_TRY(auto hashed, parseHashedHostName(field));
    return HostMatcher(std::move(hashed));
  }
  VX_TRY(auto list, parseHostPatternList(field));
  return HostMatcher(std::move(list));
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // A "*" that ends the pattern stands for one byte or more, i.e. "?*"; every other "*" may
  // stand for no bytes. With that rewrite this is the usual glob, matched greedily with one
  // backtrack point, so hostile patterns cost at most |pattern| * |text| steps.
  std::string p(pattern);
  if (!p.empty() && p.back() == '*') p.insert(p.size() - 1, 1, '?');
  size_t pi = 0, ti = 0;
  size_t starP = std::string::npos, starT = 0;
  while (ti < text.size()) {
    if (pi < p.size() && p[pi] == '*') {
      starP = pi++;
      starT = ti;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (starP != std::string::npos) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

Bytes hashHostName(ByteView salt, std::string_view host, std::string_view port) {
  return crypto::hmac(crypto::HashAlg::Sha1, salt,
                      asBytes(normalizeAddress(joinHostPort(host, port))));
}

static bool matchesList(const HostPatternList& list, std::string_view host,
                        std::string_view port) {
  bool matched = false;
  for (const HostPattern& p : list.patterns) {
    if (p.port != port || !wildcardMatch(p.host, host)) continue;
    if (p.negate) return false;
    matched = true;
  }
  return matched;
}

bool matchesHost(const HostMatcher& matcher, std::string_view host, std::string_view port) {
  if (const auto* list = std::get_if<HostPatternList>(&matcher))
    return matchesList(*list, host, port);
  const auto& hashed = std::get<HashedHostName>(matcher);
  return hashHostName(hashed.salt, host, port) == hashed.hash;
}

}  // namespace vx::hostkeys
