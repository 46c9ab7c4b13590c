// Option value syntax; see values.hpp.
#include "cli/values.hpp"

#include <array>
#include <limits>

namespace vx::cli {

namespace {

// The bare reasons that the option parser appends after its "invalid value" message.
std::unexpected<Error> parseError() { return fail("parse error"); }
std::unexpected<Error> rangeError() { return fail("value out of range"); }

// Folds only ASCII letters, independent of locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits, or follow a base prefix, and never end the number.
bool underscoresWellPlaced(std::string_view s) {
  char last = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  bool hexDigits = false;
  // A base prefix counts as a digit, so "0x_ff" passes, while "1__2" and "1_" fail.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    last = '0';
    hexDigits = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Hex letters count as digits only after a 0x prefix.
    if ((c >= '0' && c <= '9') || (hexDigits && lower(c) >= 'a' && lower(c) <= 'f')) {
      last = '0';
      continue;
    }
    if (c == '_') {
      if (last != '0') return false;
      last = '_';
      continue;
    }
    if (last == '_') return false;
    last = '!';
  }
  return last != '_';
}

// The magnitude without sign. An overflow is reported as soon as it happens.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return parseError();
  const std::string_view whole = s;
  unsigned base = 10;
  // "0b", "0o" and "0x" need at least one more character; any other leading zero means octal, so
  // "010" is 8, "08" fails and "0" alone is zero.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return parseError();
    }
    if (d >= base) return parseError();
    // Tested before multiplying: n*base+d fits exactly when n is at most (max-d)/base, so
    // seventeen hex digits after "0x" already give a range error.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return rangeError();
    n = n * base + d;
  }
  // Underscore placement is checked only after all digits are read, so an overflowing number with
  // misplaced underscores reports out of range.
  if (underscores && !underscoresWellPlaced(whole)) return parseError();
  return n;
}

}  // namespace

Result<int64_t> parseInteger(std::string_view text) {
  if (text.empty()) return parseError();
  bool negative = false;
  std::string_view s = text;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  VX_TRY(uint64_t magnitude, parseMagnitude(s));
  // 2^63 bounds both signs: "9223372036854775808" is out of range, while "-9223372036854775808"
  // becomes the minimum, which cannot be produced by negating a positive int64.
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (!negative && magnitude >= limit) return rangeError();
  if (negative && magnitude > limit) return rangeError();
  if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Only these twelve spellings count; "yes" or "TrUe" fail.
Result<bool> parseBoolean(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return parseError();
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  constexpr uint64_t limit = uint64_t{1} << 63;  // magnitude of the most negative duration
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr std::array<Unit, 8> units{{
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // micro sign U+00B5
      {"\xCE\xBCs", 1000},  // Greek small letter mu U+03BC
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  }};
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "+0" and "-0" need no unit; any other number without one, such as "15", fails.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return parseError();
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    // Each segment must begin with a digit or a point, so "h" or "1h-2m" fails.
    if (!(s[0] == '.' || isDigit(s[0]))) return parseError();
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > limit / 10) return parseError();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > limit) return parseError();
    }
    bool digitsBefore = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 64 bits hold only stop adding precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool saturated = false;
      size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        digitsAfter = true;
        if (saturated) continue;
        if (fraction > (limit - 1) / 10) {
          saturated = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[k] - '0');
        if (next > limit) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      s.remove_prefix(k);
    }
    // "." alone or ".s" fails, while ".5s" and "1.s" are accepted.
    if (!digitsBefore && !digitsAfter) return parseError();
    // Unit: everything up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return parseError();
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& candidate : units)
      if (candidate.name == unitName) unit = &candidate;
    if (!unit) return parseError();
    // Keeps whole times the unit's nanoseconds within 2^63 before the multiplication.
    if (whole > limit / unit->nanos) return parseError();
    uint64_t value = whole * unit->nanos;
    if (fraction > 0) {
      // Floating point keeps fractions of hours accurate to the nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanos) / scale));
      if (value > limit) return parseError();
    }
    total += value;
    // The total is checked after each segment, so it never exceeds 2^63 and the sum cannot wrap.
    if (total > limit) return parseError();
  }
  // A total of exactly 2^63 is accepted only when negative; positive "9223372036854775808ns"
  // fails.
  if (negative) {
    if (total == limit) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > limit - 1) return parseError();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// value / 10^digits with the fraction's trailing zeros (and a bare point) removed.
std::string withFraction(uint64_t value, int digits) {
  // Example: withFraction(1500, 3) gives "1.5", and withFraction(1005, 3) gives "1.005".
  uint64_t div = 1;
  for (int i = 0; i < digits; ++i) div *= 10;
  std::string out = std::to_string(value / div);
  uint64_t frac = value % div;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Restores the leading zeros that to_string drops, so the fraction 5 of 1005 becomes "005".
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Zero prints as "0s", not "0ns".
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negated in unsigned arithmetic so the minimum's magnitude 2^63 is representable.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit with a fraction is used: 1500 gives "1.5µs" and 2500000 gives
  // "2.5ms".
  if (u < 1000000000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = withFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    uint64_t totalSeconds = u / 1000000000;
    // Seconds come from the remainder within one minute with a nanosecond fraction, minutes are
    // taken modulo one hour, and hours are unbounded: 90.5s gives "1m30.5s" and 3600s gives
    // "1h0m0s".
    std::string seconds = withFraction(u % 60000000000ull, 9) + "s";
    uint64_t minutes = totalSeconds / 60 % 60;
    uint64_t hours = totalSeconds / 3600;
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + seconds;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + seconds;
    } else {
      out = seconds;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace vx::cli
