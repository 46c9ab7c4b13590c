// Key file reading; see key_file.hpp. The content may be an unencrypted private key, so it
// goes straight into secret storage and the read buffer is wiped.
#include "auth/key_file.hpp"

#include "platform/files.hpp"

namespace vx::auth {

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
    content.insert(content.end(), buf, buf + *n);
  }
  secureWipe(buf, sizeof buf);
  VX_TRY_VOID(file->close());
  return content;
}

}  // namespace vx::auth
