// Text, base64 and hex helpers.
#include <gtest/gtest.h>

#include "ssh/wire.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

#include <cstring>
#include <new>

using namespace vx;

TEST(Text, QuoteEscapes) {
  struct Case { std::string in, out; } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01", "\"\\n\\t\\x01\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

// No quotes are added and backslashes are not doubled, so existing text such as "\x1b" passes
// unchanged. Only a CR directly before LF survives: "\r\r\n" keeps the second CR and escapes the
// first as \x0d.
TEST(Text, EscapeControlsKeepsPrintableTextAndShowsTheRest) {
  struct Case { std::string in, out; } cases[] = {
      // Printable text, UTF-8 (wide, combining, emoji), tab, LF and CRLF pass byte for byte.
      {"Password for root@host: ", "Password for root@host: "},
      {"a\\x1b \"q\" 100%", "a\\x1b \"q\" 100%"},
      {"caf\xc3\xa9 \xe4\xb8\xad e\xcc\x81 \xf0\x9f\x94\x91\xc2\xa0", "caf\xc3\xa9 \xe4\xb8\xad e\xcc\x81 \xf0\x9f\x94\x91\xc2\xa0"},
      {"line 1\r\nline 2\n\tindented", "line 1\r\nline 2\n\tindented"},
      {"", ""},
      // Terminal controls: title change, screen clear, bell, lone CR faking a prompt, DEL, NUL.
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"ok\rPassword: ", "ok\\x0dPassword: "},
      {"end\r", "end\\x0d"},
      {"\r\r\n", "\\x0d\r\n"},
      {std::string("a\0b\x7f\x08", 5), "a\\x00b\\x7f\\x08"},
      // C1 controls as UTF-8 (CSI U+009B, NEL U+0085) and as lone bytes; invalid UTF-8.
      {"\xc2\x9b" "31m\xc2\x85", "\\u009b31m\\u0085"},
      {"\x9b" "31m", "\\x9b31m"},
      {"\xff\xfe \xc3 \xe2\x82 \xed\xa0\x80", "\\xff\\xfe \\xc3 \\xe2\\x82 \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << quote(c.in);
}

// Unicode spaces are removed at both ends: no-break space, ideographic space, hair space and NEL.
// An invalid byte stops the trimming and is kept, so "\xff  x  \xff" is returned whole.
TEST(Text, TrimSpaceUnicode) {
  struct Case { std::string in, out; } cases[] = {
      {"  word  \r\n", "word"},
      {" \t \t", ""},
      {"\xc2\xa0x y\xe3\x80\x80", "x y"},
      {"\xff  x  \xff", "\xff  x  \xff"},
      {"  \xff", "\xff"},
      {"\xe2\x80\x8a" "a", "a"},
      {"a\xc2\x85", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// A short secret must not survive in the string object itself (where a plain string keeps
// short texts): not after destruction, not in a moved-from object, not after growth.
TEST(Secret, ShortTextsLeaveNothingInTheObject) {
  // Searches only the object's own bytes, not any heap buffer it owns.
  auto holds = [](const void* object, const char* text) {
    return memmem(object, sizeof(SecretString), text, std::strlen(text)) != nullptr;
  };
  // The object is placement-constructed into a zeroed buffer so its bytes can still be read after
  // the destructor runs.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)] = {};
  auto* s = new (storage) SecretString("hunter2");
  EXPECT_EQ(std::string_view(s->data(), s->size()), "hunter2");
  s->~SecretString();
  asm volatile("" : : "r"(storage) : "memory");  // the bytes are read as memory, not as an object
  EXPECT_FALSE(holds(storage, "hunter2"));

  SecretString from("swordfish");
  SecretString to(std::move(from));
  EXPECT_EQ(std::string_view(to.data(), to.size()), "swordfish");
  EXPECT_FALSE(holds(&from, "swordfish"));
  from = SecretString("pw");  // a moved-from secret is used again
  EXPECT_FALSE(holds(&from, "pw"));
  SecretString assigned;
  assigned = std::move(to);
  EXPECT_EQ(std::string_view(assigned.data(), assigned.size()), "swordfish");
  EXPECT_FALSE(holds(&to, "swordfish") || holds(&assigned, "swordfish"));

  SecretString grown("abc123");
  // The appended characters make 107 bytes (6 + 100 + 1), more than the object itself holds. The
  // first six bytes must not remain in the object once the text has moved out.
  grown.append(std::string(100, 'x'));
  grown.push_back('y');
  EXPECT_FALSE(holds(&grown, "abc123"));
  EXPECT_EQ(grown.substr(0, 7), "abc123x");
}

TEST(Base64, RoundTripAndErrors) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64::encode(asBytes(s));
    auto dec = base64::decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(toString(*dec), s);
  }
  // Passing false leaves out the padding: "fo" encodes as "Zm8" instead of "Zm8=".
  EXPECT_EQ(base64::encode(asBytes("fo"), false), "Zm8");
  // Decoding is strict: input must be padded to a multiple of four, and nothing may follow the
  // padding. Errors report an input byte offset, for example 4 for the '!' in "Zm9v!" and 4 for
  // the 'x' after "Zg==".
  struct Bad { std::string in, msg; } bad[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==x", "illegal base64 data at input byte 4"},
  };
  for (const auto& b : bad) {
    auto r = base64::decode(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().text(), b.msg) << b.in;
  }
}

TEST(Hex, Decode) {
  // Uppercase hex digits are accepted on input, and encoding gives lowercase.
  EXPECT_EQ(hex::encode(*hex::decode("00ffA0")), "00ffa0");
  EXPECT_FALSE(hex::decode("abc"));
  EXPECT_FALSE(hex::decode("zz"));
}

TEST(Error, WrapKeepsKind) {
  Error inner("EOF", ErrorKind::Eof);
  // Each wrap prefixes its text with ": " and keeps the innermost error's kind.
  Error outer = Error::wrap("connect to h:22", Error::wrap("ssh: handshake failed", inner));
  EXPECT_EQ(outer.text(), "connect to h:22: ssh: handshake failed: EOF");
  EXPECT_TRUE(outer.is(ErrorKind::Eof));
  EXPECT_FALSE(outer.is(ErrorKind::Exit));
}

TEST(Wire, ReaderWriterRoundTrip) {
  ssh::Writer w;
  uint8_t mag[] = {0x80, 0x01};
  // The magnitude 0x80 0x01 has its high bit set, so as an SSH mpint it is written with a leading
  // zero byte; positiveMpint gives back the bare magnitude.
  w.byte(7).boolean(true).uint32(0xdeadbeef).uint64(1ull << 40).string("hi").mpint(mag)
      .nameList({"a", "b"});
  w.nested([](ssh::Writer& s) { s.uint32(5); });
  ssh::Reader r(w.bytes());
  EXPECT_EQ(r.byte(), 7);
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.uint32(), 0xdeadbeefu);
  EXPECT_EQ(r.uint64(), 1ull << 40);
  EXPECT_EQ(r.text(), "hi");
  auto m = r.positiveMpint();
  EXPECT_EQ(Bytes(m.begin(), m.end()), Bytes({0x80, 0x01}));
  EXPECT_EQ(r.nameList(), (std::vector<std::string>{"a", "b"}));
  auto nested = r.string();
  // nested writes a length-prefixed string, so the single uint32 inside reads back as 4 bytes.
  EXPECT_EQ(nested.size(), 4u);
  EXPECT_TRUE(r.done());
  r.byte();
  // Reading past the end makes ok() false.
  EXPECT_FALSE(r.ok());
}
