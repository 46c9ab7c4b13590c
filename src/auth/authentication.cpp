// Method list (being built).
#include "auth/authentication.hpp"

namespace vx::auth {

Result<ssh::AuthMethods> authentication(platform::StdinFile&, platform::OutputStream&,
                                        const std::string&, const std::string&) {
  return fail("authentication is not built yet");
}

}  // namespace vx::auth
