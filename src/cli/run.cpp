// Session driver (being built).
#include "cli/run.hpp"

namespace vx::cli {

Result<void> run(const std::vector<std::string>&, platform::StdinFile&, platform::OutputStream&,
                 platform::OutputStream&) {
  return fail("not built yet");
}

int main(int, char**) { return 1; }

}  // namespace vx::cli
