// Target parsing and the host/port splitter.
#include <gtest/gtest.h>

#include "cli/target.hpp"
#include "util/hostport.hpp"

using namespace vx;
using namespace vx::cli;

// The user is split off at the last '@', so "alice@corp@host" keeps "alice@corp". A user option
// replaces the user in the text, but "@host" still fails. Blanks at either end are trimmed,
// including no-break and ideographic spaces, but a blank after '@' stays in the host. An
// unbracketed host with colons is taken as a whole IPv6 host and bracketed in the address.
// Brackets around a plain name are dropped. The port text is kept as typed ("0022", "+22"), though
// it must lie in 1 to 65535. Splitter errors are wrapped as "invalid target \"…\": …".
TEST(CliTarget, Table) {
  struct Case {
    std::string text;
    std::string userOption;
    int64_t port;
    std::string user, address, err;  // err empty: success
  } cases[] = {
      {"root@10.0.0.2", "", 22, "root", "10.0.0.2:22", ""},
      {"root@10.0.0.2", "", 2200, "root", "10.0.0.2:2200", ""},
      {"root@host:2222", "", 22, "root", "host:2222", ""},
      {"root@host:2222", "", 2200, "root", "host:2222", ""},
      {"10.0.0.2", "", 22, "", "10.0.0.2:22", ""},
      {"alice@corp@host", "", 22, "alice@corp", "host:22", ""},
      {"alice@host", "bob", 22, "bob", "host:22", ""},
      {"host", "bob", 22, "bob", "host:22", ""},
      {"@host", "", 22, "", "", "empty user before @"},
      {"@host", "bob", 22, "", "", "empty user before @"},
      {"root@", "", 22, "", "", "empty host"},
      {":22", "", 22, "", "", "empty host"},
      {"[ ]", "", 22, "", "", "empty host"},
      {"[]", "", 22, "", "", "empty host"},
      {"[ ]:22", "", 22, "", "", "empty host"},
      {"  root@host \t\r\n", "", 22, "root", "host:22", ""},
      {"root@ host", "", 22, "root", " host:22", ""},
      {"\xc2\xa0root@host\xe3\x80\x80", "", 22, "root", "host:22", ""},
      {"", "", 22, "", "", "empty SSH target"},
      {"  \t ", "", 22, "", "", "empty SSH target"},
      {"::1", "", 22, "", "[::1]:22", ""},
      {"fe80::1%eth0", "", 22, "", "[fe80::1%eth0]:22", ""},
      {"a:b:c", "", 22, "", "[a:b:c]:22", ""},
      {"root@::1", "", 2200, "root", "[::1]:2200", ""},
      {"[::1]", "", 22, "", "[::1]:22", ""},
      {"[::1]:2200", "", 22, "", "[::1]:2200", ""},
      {"[host]", "", 22, "", "host:22", ""},
      {"[host]:2200", "", 22, "", "host:2200", ""},
      {"[HoSt]:0022", "", 22, "", "HoSt:0022", ""},
      {"root@[::1]x", "", 22, "", "",
       "invalid target \"root@[::1]x\": address [::1]x: missing port in address"},
      {"[::1", "", 22, "", "", "invalid target \"[::1\": address [::1: missing ']' in address"},
      {"[::1]:22:33", "", 22, "", "", "invalid target \"[::1]:22:33\": address [::1]:22:33: too many colons in address"},
      {"[a]b]:22", "", 22, "", "", "invalid target \"[a]b]:22\": address [a]b]:22: missing port in address"},
      {"[a]:2]2", "", 22, "", "", "invalid target \"[a]:2]2\": address [a]:2]2: unexpected ']' in address"},
      {"[a[b]:22", "", 22, "", "", "invalid target \"[a[b]:22\": address [a[b]:22: unexpected '[' in address"},
      {"host]:22", "", 22, "", "", "invalid target \"host]:22\": address host]:22: unexpected ']' in address"},
      {"ho[st:22", "", 22, "", "", "invalid target \"ho[st:22\": address ho[st:22: unexpected '[' in address"},
      {"host:", "", 22, "", "", "invalid SSH port \"\""},
      {"host:0", "", 22, "", "", "invalid SSH port \"0\""},
      {"host:65536", "", 22, "", "", "invalid SSH port \"65536\""},
      {"host:-22", "", 22, "", "", "invalid SSH port \"-22\""},
      {"host:abc", "", 22, "", "", "invalid SSH port \"abc\""},
      {"host: 22", "", 22, "", "", "invalid SSH port \" 22\""},
      {"host:+", "", 22, "", "", "invalid SSH port \"+\""},
      {"host:0x16", "", 22, "", "", "invalid SSH port \"0x16\""},
      {"host:99999999999999999999999", "", 22, "", "", "invalid SSH port \"99999999999999999999999\""},
      {"[::1]:", "", 22, "", "", "invalid SSH port \"\""},
      {"host:022", "", 22, "", "host:022", ""},
      {"host:+22", "", 22, "", "host:+22", ""},
      {"host:00000000000000000000065535", "", 22, "", "host:00000000000000000000065535", ""},
      {"host:65535", "", 22, "", "host:65535", ""},
      {"host:1", "", 22, "", "host:1", ""},
      {"host", "", 22, "", "host:22", ""},  // -port 0x16 arrives here as 22
      {" :22", "", 22, "", "", "empty host"},
  };
  for (const auto& c : cases) {
    // Each case is parsed on its own; parseTarget keeps no state between calls.
    auto r = parseTarget(c.text, c.userOption, c.port);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->user, c.user) << c.text;
      EXPECT_EQ(r->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text << " gave " << r->address;
      EXPECT_EQ(r.error().text(), c.err) << c.text;
    }
  }
}

// splitHostPort checks syntax only: an empty host or port passes, as with "[h]:" and ":". A
// closing bracket must be followed directly by ':', or the port is missing. More than one colon
// outside brackets is too many. Every error reads "address <text>: <reason>".
TEST(CliTarget, Splitter) {
  struct Case {
    std::string text, host, port, reason;
  } cases[] = {
      {"h:22", "h", "22", ""},
      {"[::1]:22", "::1", "22", ""},
      {"[h]:", "h", "", ""},
      {":", "", "", ""},
      {"h", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1", "", "", "missing ']' in address"},
      {"[::1]x", "", "", "missing port in address"},
      {"[::1]x:22", "", "", "missing port in address"},
      {"[::1]::22", "", "", "too many colons in address"},
      {"a:b:c", "", "", "too many colons in address"},
      {"[a]:[22", "", "", "unexpected '[' in address"},
      {"[a]:2]", "", "", "unexpected ']' in address"},
      {"a]:22", "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), "address " + c.text + ": " + c.reason);
    }
  }
  // A host containing ':' is bracketed, and the port text is copied unchanged, "+22" included.
  EXPECT_EQ(joinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(joinHostPort("h", "+22"), "h:+22");
}
