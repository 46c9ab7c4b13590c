// UTF-16 <-> UTF-8 conversion; see wide_text.hpp.
#include "platform/wide_text.hpp"

#include "util/text.hpp"

namespace vx::platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Picks 1 to 4 bytes by the code point's range; U+20AC is below 0x10000 and becomes E2 82 AC.
// Callers pass only single units or values joined from a surrogate pair, so nothing above U+10FFFF
// arrives here.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Above the BMP the value is split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
// D83D (0xF600 >> 10 = 0x3D) and DE00 (0xF600 & 0x3FF = 0x200).
void appendUtf16(std::u16string& out, char32_t r) {
  if (r < 0x10000) {
    out += static_cast<char16_t>(r);
  } else {
    r -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (r >> 10));
    out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
  }
}

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that cannot lead.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are refused because they could only start overlong two-byte forms; 0xF5 and up
  // would exceed U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

void Utf16Decoder::decode(std::u16string_view units, std::string& out, bool final) {
  size_t i = 0;
  // A high surrogate held from the previous call is paired with the first unit of this one.
  if (pendingHigh_ != 0) {
    if (units.empty()) {
      // An empty chunk gives nothing to pair with: only a final call turns the held surrogate into
      // U+FFFD; otherwise it stays held.
      if (final) {
        appendUtf8(out, kReplacement);
        pendingHigh_ = 0;
      }
      return;
    }
    if (isLow(units[0])) {
      // Example: held D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      appendUtf8(out, 0x10000 + ((char32_t(pendingHigh_) - 0xD800) << 10) + (char32_t(units[0]) - 0xDC00));
      i = 1;
    } else {
      // The unpaired high surrogate becomes U+FFFD, and since i stays 0 the unit that followed it
      // is decoded by the loop as usual.
      appendUtf8(out, kReplacement);
    }
    pendingHigh_ = 0;
  }
  for (; i < units.size(); ++i) {
    char16_t u = units[i];
    if (isHigh(u)) {
      // A high surrogate in the last position may be completed by the next chunk, so it is held
      // unless this call is final.
      if (i + 1 == units.size()) {
        if (final) {
          appendUtf8(out, kReplacement);
        } else {
          pendingHigh_ = u;
        }
        break;
      }
      if (isLow(units[i + 1])) {
        appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
        ++i;
      } else {
        // One U+FFFD for the lone high surrogate; the unit after it is examined on the next pass
        // rather than dropped.
        appendUtf8(out, kReplacement);
      }
    } else if (isLow(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
}

void Utf8Decoder::decode(std::string_view bytes, std::u16string& out, bool final) {
  // joined must outlive the loop because bytes is rebound to view it.
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    pending_.clear();
    bytes = joined;
  }
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t r;
    size_t n = decodeRune(bytes, i, r);
    if (n > 0) {
      appendUtf16(out, r);
      i += n;
      continue;
    }
    // Invalid here; it may be the start of a sequence that the next chunk completes.
    size_t want = sequenceLength(static_cast<unsigned char>(bytes[i]));
    // Held back only when more input can come, the byte announces a multi-byte sequence and the
    // chunk ends before its length: a chunk ending E2 82 needs 3 bytes, has 2, and 0x82 is a
    // continuation byte, so both are kept for the next call.
    if (!final && want > 1 && bytes.size() - i < want) {
      bool prefixOk = true;
      for (size_t k = i + 1; k < bytes.size(); ++k)
        if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80) prefixOk = false;
      if (prefixOk) {
        pending_ = std::string(bytes.substr(i));
        return;
      }
    }
    // Otherwise each rejected byte becomes one U+FFFD and decoding resumes at the very next byte.
    appendUtf16(out, kReplacement);
    ++i;
  }
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // A fresh decoder with final set holds nothing back, so a trailing incomplete sequence comes out
  // as U+FFFD.
  Utf8Decoder().decode(utf8, out, true);
  return out;
}

std::string toUtf8(std::u16string_view utf16) {
  std::string out;
  Utf16Decoder().decode(utf16, out, true);
  return out;
}

}  // namespace vx::platform
