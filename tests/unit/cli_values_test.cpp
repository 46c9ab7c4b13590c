// Integer, boolean and duration syntax of option values.
#include <gtest/gtest.h>

#include <limits>

#include "cli/values.hpp"

using namespace vx::cli;
using namespace std::chrono_literals;

// Accepted forms are an optional sign, then a 0x, 0b or 0o prefix in either case, or a leading 0
// for octal. Single underscores may sit between digits or right after a prefix. For example,
// "-0x_1_0" reads hex digits "10" as 16, giving -16, and "0_22" is octal 22, which is 18. A value
// beyond int64 reports "value out of range", not a parse error, however long it is. Blanks,
// exponents and decimal points fail.
TEST(CliValues, Integers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative bound is one larger in magnitude, so "-9223372036854775808" parses while
  // "9223372036854775808" is out of range.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    int64_t value;  // when err is empty
    const char* err;
  } cases[] = {
      {"22", 22, ""},
      {"+22", 22, ""},
      {"-1", -1, ""},
      {"022", 18, ""},  // leading zero: octal
      {"0", 0, ""},
      {"-0", 0, ""},
      {"0x16", 22, ""},
      {"0X1f", 31, ""},
      {"0b10110", 22, ""},
      {"0B1", 1, ""},
      {"0o26", 22, ""},
      {"0O7", 7, ""},
      {"1_000", 1000, ""},
      {"0x_16", 22, ""},  // underscore right after a prefix
      {"0_22", 18, ""},
      {"-0x_1_0", -16, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"0x7fffffffffffffff", kMax, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      {"0xffffffffffffffffff", 0, "value out of range"},
      {"", 0, "parse error"},
      {"+", 0, "parse error"},
      {"-", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_10", 0, "parse error"},
      {"10_", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"--1", 0, "parse error"},
      {" 22", 0, "parse error"},
      {"22 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"2.5", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parseInteger(c.in);
    // A non-empty expected error marks a case that must fail.
    if (*c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.in;
    }
  }
}

// Only these six spellings each way are accepted; mixed case such as "tRUE", and words such as
// "yes" or "on", fail.
TEST(CliValues, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBoolean(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBoolean(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    auto r = parseBoolean(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "parse error");
  }
}

// A duration is an optional sign, then one or more number-and-unit pairs, with units ns, us, µs
// (micro sign or Greek mu), ms, s, m and h. A fraction may lack digits on one side, but not on
// both. "0" with an optional sign is the only value without a unit, so "00" fails. The total is
// held in int64 nanoseconds: "2562048h" is 9223372800 s, which exceeds the int64 limit of about
// 9223372036.85 s, so it fails. A sum overflow across pairs fails as well.
TEST(CliValues, Durations) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* in;
    ns value;
    bool ok;
  } cases[] = {
      {"15s", 15s, true},
      {"1m30s", 90s, true},
      {"1.5h", 90min, true},
      {"500ms", 500ms, true},
      {"0", 0s, true},
      {"+0", 0s, true},
      {"-0", 0s, true},
      {"0s", 0s, true},
      {"-1s", -1s, true},
      {"+2m", 2min, true},
      {"1ns", 1ns, true},
      {"1us", 1us, true},
      {"1\xC2\xB5s", 1us, true},  // micro sign
      {"1\xCE\xBCs", 1us, true},  // Greek mu
      {"1ms", 1ms, true},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, true},
      {".5s", 500ms, true},
      {"1.s", 1s, true},
      {"1.0000000001s", 1s, true},  // digits beyond nanoseconds are dropped
      {"0.000000001s", 1ns, true},
      {"1.0000000000000000000000001h", 1h, true},  // a fraction longer than 64 bits holds
      {"9223372036854775807ns", ns(std::numeric_limits<int64_t>::max()), true},
      {"-9223372036854775808ns", ns(std::numeric_limits<int64_t>::min()), true},
      {"2562047h47m16.854775807s", ns(std::numeric_limits<int64_t>::max()), true},
      {"9223372036854775808ns", 0s, false},
      {"2562048h", 0s, false},
      {"9223372036854775807ns1ns", 0s, false},
      {"99999999999999999999s", 0s, false},
      {"15", 0s, false},  // a number needs a unit
      {"00", 0s, false},
      {"", 0s, false},
      {"+", 0s, false},
      {"-", 0s, false},
      {"s", 0s, false},
      {".s", 0s, false},
      {".", 0s, false},
      {"1d", 0s, false},
      {"1S", 0s, false},
      {"1 s", 0s, false},
      {" 1s", 0s, false},
      {"1s ", 0s, false},
      {"1s-1s", 0s, false},
      {"1.2.3s", 0s, false},
      {"1sec", 0s, false},
  };
  // Unlike parseInteger, every failure here, overflow included, reports the same "parse error".
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->count(), c.value.count()) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << r->count();
      EXPECT_EQ(r.error().text(), "parse error") << c.in;
    }
  }
}

// Output is hours, minutes and seconds. Zero minutes and seconds are kept once hours appear
// ("1h0m0s"). Below one second, the largest of ms, µs and ns is used, with a fraction. The int64
// minimum prints with magnitude 854775808, which no positive int64 holds, yet the round trip below
// must still bring it back exactly.
TEST(CliValues, DurationText) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    ns in;
    const char* out;
  } cases[] = {
      {15s, "15s"},         {0s, "0s"},           {90s, "1m30s"},     {1h, "1h0m0s"},
      {1500ms, "1.5s"},     {500ms, "500ms"},     {1500us, "1.5ms"},  {2us, "2\xC2\xB5s"},
      {7ns, "7ns"},         {-90s, "-1m30s"},     {26h + 3s, "26h0m3s"},
      {ns(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.out);
    // Every text form parses back to the same duration.
    EXPECT_EQ(parseDuration(formatDuration(c.in)).value().count(), c.in.count()) << c.out;
  }
}
