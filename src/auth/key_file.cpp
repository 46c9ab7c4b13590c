// Key file reading; see key_file.hpp. The content may be an unencrypted private key, so it
// goes straight into secret storage and the read buffer is wiped. The size is bounded: a path
// to a device such as /dev/zero must end in an error, not in exhausted memory. The largest
// real key files (an OpenSSH key with the biggest salt bcrypt_pbkdf takes) stay far below it.
#include "auth/key_file.hpp"

#include <string>

#include "platform/files.hpp"

namespace vx::auth {

namespace {
constexpr size_t kMaxKeyFileSize = 16 << 20;
}

Result<SecretBytes> readKeyFile(std::string_view path) {
  VX_TRY(auto file, platform::openRead(path));
  SecretBytes content;
  uint8_t buf[8192];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) {
      secureWipe(buf, sizeof buf);
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    if (content.size() + *n > kMaxKeyFileSize) {
      secureWipe(buf, sizeof buf);
      return fail("read " + std::string(path) + ": file is larger than 16 MiB");
    }
    content.insert(content.end(), buf, buf + *n);
  }
  secureWipe(buf, sizeof buf);
  VX_TRY_VOID(file->close());
  return content;
}

}  // namespace vx::auth
