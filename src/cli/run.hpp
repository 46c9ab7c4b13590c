// The session driver: one connection from the options to the end of the remote session.
#pragma once

#include <string>
#include <vector>

#include "platform/stdio.hpp"
#include "util/error.hpp"

namespace vx::cli {

// Steps in fixed order; the first failure ends the run.
Result<void> run(const std::vector<std::string>& args, platform::StdinFile& in,
                 platform::OutputStream& out, platform::OutputStream& err);

// Entry point: "Error: %v" once on standard error and exit status 1 on failure, else 0.
int main(int argc, char** argv);

}  // namespace vx::cli
