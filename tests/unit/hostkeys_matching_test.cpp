// Host fields of known_hosts entries: wildcards, pattern lists with negation and text ports,
// hashed names (as ssh-keygen -H writes them), and address normalization.
#include <gtest/gtest.h>

#include <random>

#include "hostkeys/address.hpp"
#include "hostkeys/host_matcher.hpp"
#include "hostkeys/known_hosts.hpp"
#include "hostkeys_test_support.hpp"

using namespace vx;
using namespace vx::hostkeys;
using namespace vx::hostkeys::testing;

namespace {

// The matching rule written out literally (exponential, fine for short inputs): the reference
// for the fast matcher.
bool referenceMatch(std::string_view p, std::string_view t) {
  // The literal rule: "?" matches any one byte, other bytes match only themselves, case included,
  // and "*" matches zero or more bytes. Text must remain when a pattern symbol is reached, so "*"
  // at the end needs at least one byte.
  for (;;) {
    if (p.empty()) return t.empty();
    if (t.empty()) return false;
    if (p[0] == '*') {
      if (p.size() == 1) return true;
      // i starts at 0, which lets the star match nothing as long as text remains.
      for (size_t i = 0; i < t.size(); ++i)
        if (referenceMatch(p.substr(1), t.substr(i))) return true;
      return false;
    }
    if (p[0] != '?' && p[0] != t[0]) return false;
    p.remove_prefix(1);
    t.remove_prefix(1);
  }
}

}  // namespace

TEST(Wildcard, Table) {
  struct Case { std::string pattern, text; bool match; } cases[] = {
      {"srv*", "srv", false}, {"srv*", "srv1", true}, {"*srv", "srv", true},
      {"*", "", false},       {"*", "x", true},       {"", "", true},
      {"", "x", false},       {"Server", "server", false}, {"s?v", "srv", true},
      {"s?v", "sv", false},   {"a*b*c", "abc", true}, {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false}, {"**", "", false},    {"**", "a", true},
      {"*.example.com", "a.example.com", true}, {"*.example.com", "example.com", false},
      {"10.0.0.*", "10.0.0.12", true}, {"10.0.0.?", "10.0.0.12", false},
      {"?", "\xc3\xa9", false},  // "?" is one byte, not one character
      {"??", "\xc3\xa9", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Wildcard, AgreesWithLiteralRuleOnRandomInputs) {
  // The fixed seed keeps failures reproducible. Patterns use all four symbols and texts only "a"
  // and "b", with lengths from 0 to 7.
  std::mt19937 rng(12345);
  const char alphabet[] = "ab*?";
  auto gen = [&](size_t maxLen, int symbols) {
    std::string s(rng() % (maxLen + 1), 'a');
    for (char& c : s) c = alphabet[rng() % symbols];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string p = gen(7, 4), t = gen(7, 2);
    ASSERT_EQ(wildcardMatch(p, t), referenceMatch(p, t)) << p << " vs " << t;
  }
}

// 2001 stars against 5000 "a" bytes with no "b". Trying each split of the text for each star would
// take exponential time, so the matcher must fail quickly.
TEST(Wildcard, HostilePatternStaysFast) {
  std::string pattern;
  for (int i = 0; i < 2000; ++i) pattern += "*a";
  pattern += "*b";
  std::string host(5000, 'a');
  EXPECT_FALSE(wildcardMatch(pattern, host));  // would never finish with plain backtracking
}

// A plain pattern matches only port "22", and any other port needs the bracketed form. Ports are
// compared as text, so "022" is not "22". A negated pattern that matches rejects the host whatever
// its position, and negation alone never accepts. Empty list items are skipped, a pattern without
// brackets may still carry ":port", and matching is case-sensitive.
TEST(HostPatternList, Matching) {
  struct Case { std::string field, host, port; bool match; } cases[] = {
      {"*", "anything", "22", true},
      {"*", "anything", "2222", false},
      {"[*]:2222", "anything", "2222", true},
      {"[*]:2222", "anything", "22", false},
      {"*,!10.0.0.5", "10.0.0.6", "22", true},
      {"*,!10.0.0.5", "10.0.0.5", "22", false},
      {"!10.0.0.5,*", "10.0.0.5", "22", false},
      {"!10.0.0.5", "10.0.0.6", "22", false},
      {"::1", "::1", "22", true},
      {"[::1]:22", "::1", "22", true},
      {"host:2222", "host", "2222", true},
      {"host:2222", "host", "22", false},
      {"[host]:022", "host", "22", false},
      {"[host]:022", "host", "022", true},
      {"host:", "host", "", true},
      {",,,", "host", "22", false},
      {"a,,b,", "b", "22", true},
      {"10.0.0.2", "host", "22", false},
      {"Server", "server", "22", false},
      {"[fe80::1%eth0]:2222", "fe80::1%eth0", "2222", true},
  };
  for (const auto& c : cases) {
    auto m = parseHostField(c.field);
    ASSERT_TRUE(m) << c.field << ": " << m.error().text();
    EXPECT_EQ(matchesHost(*m, c.host, c.port), c.match)
        << c.field << " vs " << c.host << " port " << c.port;
  }
}

// These errors come straight from parsing the host field, with no file or line prefix.
TEST(HostPatternList, Errors) {
  struct Case { std::string field, reason; } cases[] = {
      {"!", "knownhosts: negation without following hostname"},
      {"host,!", "knownhosts: negation without following hostname"},
      {"[10.0.0.2]", "address [10.0.0.2]: missing port in address"},
      {"![10.0.0.2]", "address [10.0.0.2]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]:22:33", "address [::1]:22:33: too many colons in address"},
      {"|1|abc", "knownhosts: got 3 components, want 3"},
      {"|1|a|b|c", "knownhosts: got 5 components, want 3"},
      {"|2|YWJj|YWJj", "knownhosts: got hash type 2, must be '1'"},
      {"|1|YW!j|YWJj", "illegal base64 data at input byte 2"},
      {"|1|YWJj|YWJ", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto m = parseHostField(c.field);
    ASSERT_FALSE(m) << c.field;
    EXPECT_EQ(m.error().text(), c.reason) << c.field;
  }
}

// Port "22" is dropped along with any brackets. Other ports keep the form "[host]:port" and are
// taken as text, so "022" and "+22" are kept. The case of the name is kept too.
TEST(NormalizeAddress, Table) {
  struct Case { std::string in, out; } cases[] = {
      {"10.0.0.2:22", "10.0.0.2"},          {"10.0.0.2:2222", "[10.0.0.2]:2222"},
      {"[fe80::1]:22", "fe80::1"},          {"[fe80::1]:2222", "[fe80::1]:2222"},
      {"host", "host"},                     {"[host]", "host"},
      {"host:022", "[host]:022"},           {"host:+22", "[host]:+22"},
      {"::1", "::1"},                       {"[::1]:22", "::1"},
      {"Host.Example:22", "Host.Example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAddress(c.in), c.out) << c.in;
}

// ssh-keygen -H writes hashed names; they must match the same dial addresses as plain ones.
TEST(HashedHostName, MatchesWhatSshKeygenHashed) {
  ScratchDir dir;
  std::string pub = keygen(dir / "k");
  std::string file = dir / "known_hosts";
  writeText(file, "host " + pub + "\n[host]:2222 " + pub + "\n::1 " + pub + "\n[::1]:2200 " +
                      pub + "\n");
  ASSERT_EQ(shell("ssh-keygen -H -f '" + file + "'"), 0);
  std::string hashed = readText(file);
  ASSERT_EQ(hashed.find("host"), std::string::npos) << hashed;

  auto set = loadKnownHosts(file);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->entries.size(), 4u);
  // Entry i was written for exactly one host and port. A hashed name matches only that pair, since
  // port text and letter case are part of what is hashed.
  struct Probe { std::string host, port; bool match[4]; } probes[] = {
      {"host", "22", {true, false, false, false}},
      {"host", "2222", {false, true, false, false}},
      {"host", "022", {false, false, false, false}},
      {"Host", "22", {false, false, false, false}},
      {"::1", "22", {false, false, true, false}},
      {"::1", "2200", {false, false, false, true}},
  };
  for (const auto& p : probes)
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(std::holds_alternative<HashedHostName>(set->entries[i].matcher));
      EXPECT_EQ(matchesHost(set->entries[i].matcher, p.host, p.port), p.match[i])
          << "entry " << i << " vs " << p.host << ":" << p.port;
    }
}
