// Value syntax of the options: signed 64-bit integers with base prefixes and digit
// separators (-port), switches, and durations with units (-timeout). Errors carry only the
// reason, "parse error" or "value out of range"; the option parser adds the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vx::cli {

// Optional sign; "0x"/"0X" hex, "0b"/"0B" binary, "0o"/"0O" or a leading "0" octal, else
// decimal; single underscores between digits and right after a prefix.
Result<int64_t> parseInteger(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> parseBoolean(std::string_view text);

// Optional sign, then groups of a decimal number (with an optional fraction) and a unit
// (ns, us, µs, μs, ms, s, m, h) that add up; "0" alone needs no unit. Beyond the signed
// 64-bit nanosecond range is a parse error.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The shortest form with the largest units: "15s", "1m30s", "1h0m0s", "1.5s", "500ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace vx::cli
