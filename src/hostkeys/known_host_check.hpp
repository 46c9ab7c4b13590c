// Judging a server's host key against the host key set: accepted, a key error carrying the
// wanted keys (none: unknown host; some: changed key), or a refusal (revoked key, refused host
// certificate). Pure apart from the clock, which callers may fix for certificate validity.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hostkeys/known_hosts.hpp"
#include "ssh/public_key.hpp"
#include "util/error.hpp"

namespace vx::hostkeys {

// Data of an ErrorKind::KeyError: the keys of every entry matching the host, in file order.
struct WantedKeys {
  std::vector<ssh::PublicKeyPtr> keys;
};

// The wanted keys of a key error, or nullptr when err holds no key error.
const WantedKeys* wantedKeysOf(const Error& err);

// Seconds since 1970 now.
int64_t unixTimeNow();

// host is the dial address (host:port or [host]:port); now is used for certificate validity.
Result<void> checkKnownHost(const HostKeySet& set, std::string_view host,
                            std::string_view remoteAddress, const ssh::PublicKey& key,
                            int64_t now = unixTimeNow());

}  // namespace vx::hostkeys
