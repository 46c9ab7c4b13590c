// How keys are shown and written: the fingerprint shown to the user and the known_hosts
// entry line appended for a newly trusted host.
#pragma once

#include <string>
#include <vector>

#include "ssh/public_key.hpp"

namespace vx::hostkeys {

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key's wire form.
std::string keyFingerprint(const ssh::PublicKey& key);

// The normalized addresses joined with ",", the key's format name and its padded base64 wire
// form, separated by single spaces; no marker, no comment, no line feed.
std::string knownHostsLine(const std::vector<std::string>& addresses, const ssh::PublicKey& key);

}  // namespace vx::hostkeys
