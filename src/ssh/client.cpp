// Client connect (being built).
#include "ssh/client.hpp"

namespace vx::ssh {

Result<std::unique_ptr<Client>> dial(std::string_view, ClientConfig) {
  return fail("ssh: client is not built yet");
}

}  // namespace vx::ssh
