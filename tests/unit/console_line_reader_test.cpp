// The buffered line reader, readLine's trimming, and the byte rules of the hidden read,
// over scripted input streams.
#include <gtest/gtest.h>

#include <deque>

#include "console/hidden_read.hpp"
#include "console/line_reader.hpp"
#include "console/prompt.hpp"

using namespace vx;
using namespace vx::console;

namespace {

// Hands out a fixed text in at most `chunk` bytes per read (and never more than asked for),
// records the sizes asked for, and can fail once its text is used up.
class ScriptedInput : public platform::StdinFile {
 public:
  explicit ScriptedInput(std::string text, size_t chunk = SIZE_MAX, std::string failure = "")
      : text_(std::move(text)), chunk_(chunk), failure_(std::move(failure)) {}

  Result<size_t> read(uint8_t* buf, size_t n) override {
    requests.push_back(n);
    size_t left = text_.size() - pos_;
    if (left == 0) {
      if (!failure_.empty()) return fail(failure_);
      return size_t{0};
    }
    size_t k = std::min({n, chunk_, left});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  intptr_t handle() const override { return -1; }  // never a console
  size_t position() const { return pos_; }

  std::vector<size_t> requests;

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t chunk_;
  std::string failure_;
};

std::string secretText(const SecretString& s) { return std::string(s.data(), s.size()); }

}  // namespace

TEST(ConsoleLineReader, ReadLineTrims) {
  struct Case {
    std::string input, line;
  } cases[] = {
      {"  word  \r\n", "word"},
      {" \t \t\n", ""},
      {"", ""},  // end of input with no bytes: empty, no error
      {"word", "word"},  // end of input without a line feed
      {"\xc2\xa0word\n", "word"},  // no-break space
      {"\xe3\x80\x80word\xe3\x80\x80\n", "word"},  // ideographic space
      {"two words \n", "two words"},
      {"\xff word \xff\n", "\xff word \xff"},  // invalid UTF-8 is never trimmed
      {"first\nsecond\n", "first"},
  };
  for (const auto& c : cases) {
    ScriptedInput in(c.input);
    LineReader reader(in);
    auto r = readLine(reader);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.line) << c.input;
  }
}

TEST(ConsoleLineReader, FillsOf4096BytesAndLongLines) {
  // A line far longer than the buffer is assembled from several fills, each asking for
  // 4096 bytes, even when the stream hands out less per read.
  std::string longLine(10000, 'x');
  for (size_t chunk : {size_t{4096}, size_t{1000}, size_t{1}}) {
    ScriptedInput in(longLine + "\nnext\n", chunk);
    LineReader reader(in);
    auto first = readLine(reader);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, longLine);
    auto second = readLine(reader);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "next");
    for (size_t n : in.requests) EXPECT_EQ(n, LineReader::kBufferSize);
  }
}

TEST(ConsoleLineReader, BytesReadAheadAreLostWithTheReader) {
  // Two answers written at once: the first reader's fill takes both, so a second reader
  // meets end of input and gets an empty answer without an error.
  ScriptedInput in("alice\nsecret\n");
  {
    LineReader first(in);
    EXPECT_EQ(readLine(first).value(), "alice");
  }
  EXPECT_EQ(in.position(), 13u);
  LineReader second(in);
  auto r = readLine(second);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  // Delivered line by line (a console in line mode), nothing is lost.
  ScriptedInput lines("alice\n", 6);
  {
    LineReader first(lines);
    EXPECT_EQ(readLine(first).value(), "alice");
  }
  EXPECT_EQ(lines.position(), 6u);
}

TEST(ConsoleLineReader, ReadErrorDropsThePartialLine) {
  ScriptedInput in("partial", SIZE_MAX, "read /dev/stdin: Input/output error");
  LineReader reader(in);
  auto r = readLine(reader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read /dev/stdin: Input/output error");
}

TEST(ConsoleLineReader, SecretFromPipeIsOnePlainTrimmedLine) {
  // Not a console: no line feed is written after the answer, errors come back unwrapped.
  ScriptedInput in("  pass word \r\nrest\n");
  platform::StringOutput out;
  auto r = readSecret(in, out, "Password: ");
  ASSERT_TRUE(r);
  EXPECT_EQ(secretText(*r), "pass word");
  EXPECT_EQ(out.text, "Password: ");

  ScriptedInput empty("");
  auto e = readSecret(empty, out, "Private key passphrase: ");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());

  ScriptedInput broken("", SIZE_MAX, "read /dev/stdin: Bad file descriptor");
  auto b = readSecret(broken, out, "Password: ");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "read /dev/stdin: Bad file descriptor");
}

TEST(ConsoleHiddenRead, ByteRules) {
  struct Case {
    std::string typed;
    std::string secret;  // when ok
    bool ok;
  } cases[] = {
      {"ab\x08" "c\r", "ac", true},
      {"\x08\x08x\r", "x", true},  // backspace with nothing held does nothing
      {"a\nb\r", "ab", true},  // line feed ignored
      {"\r", "", true},  // Enter alone: empty secret, no error
      {"  pw  \r", "  pw  ", true},  // untrimmed
      {"\x01\x1b[A\x7f\r", "\x01\x1b[A\x7f", true},  // control characters are kept
      {"\xc3\xa9\x08\r", "\xc3", true},  // backspace removes one byte
      {"abc", "abc", true},  // end of input with bytes held completes the read
      {"a\x08", "", false},  // end of input with nothing held: EOF
      {"", "", false},
  };
  for (const auto& c : cases) {
    ScriptedInput in(c.typed);
    auto r = readHiddenBytes(in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.typed;
      EXPECT_EQ(secretText(*r), c.secret);
    } else {
      ASSERT_FALSE(r) << c.typed;
      EXPECT_EQ(r.error().text(), "EOF");
      EXPECT_TRUE(r.error().is(ErrorKind::Eof));
    }
    for (size_t n : in.requests) EXPECT_EQ(n, 1u);  // one byte per read call
  }
  // Nothing after Enter is consumed.
  ScriptedInput rest("pw\rnext");
  ASSERT_TRUE(readHiddenBytes(rest));
  EXPECT_EQ(rest.position(), 3u);
  // A read error ends the read with that error.
  ScriptedInput broken("ab", SIZE_MAX, "read stdin: The handle is invalid");
  auto r = readHiddenBytes(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read stdin: The handle is invalid");
}
