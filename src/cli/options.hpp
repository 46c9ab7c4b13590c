// Command-line options: the `options` record, the option parser (one or two dashes, "=" values,
// switches, "--", the -h help request), validation, and the usage listing that the parser
// writes to the error writer on a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/stdio.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::cli {

// Built once by parseFlags and only read afterwards. Empty text means "not given".
struct options {
  std::string user;
  int64_t port = 22;
  SecretString password;
  std::string keyPath;
  std::string knownHosts;
  std::string command;
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);
  bool acceptNew = false;
  bool insecure = false;
  bool showHelp = false;
  bool showVer = false;
};

struct ParsedArgs {
  options opts;
  // The first positional argument exactly as typed; empty when there is none.
  std::string target;
};

// The text of the help request's error (-h, --h).
inline constexpr const char* kHelpRequested = "flag: help requested";

// Parses the arguments after the program name. Parse failures write their message line and
// the usage listing to `err` (the help request only the listing); validation failures
// write nothing.
Result<ParsedArgs> parseFlags(const std::vector<std::string>& args, platform::OutputStream& err);

// "Usage of vexlo-ssh:" and two lines per option in name order.
std::string usageListing();

}  // namespace vx::cli
