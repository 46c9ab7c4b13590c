// Finds the first well-formed PEM block in a key file (RFC 7468 textual encoding, with the
// RFC 1421 header lines that legacy encrypted keys carry). Text before the block is skipped,
// anything after it ignored, and a malformed block is passed over in favour of a later one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/secret.hpp"

namespace vx::auth {

struct PemBlock {
  std::string label;  // "RSA PRIVATE KEY", "OPENSSH PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  SecretBytes body;   // the decoded base64

  // The value of the first header with this name, or nullptr.
  const std::string* header(std::string_view name) const;
};

std::optional<PemBlock> findPemBlock(ByteView text);

}  // namespace vx::auth
