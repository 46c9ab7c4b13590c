// Text helpers; see text.hpp.
#include "util/text.hpp"

#include <cstdio>

namespace vx {

// Measures first with a null buffer, then prints into one byte more for the terminating NUL and
// cuts that byte off again. The second print needs its own copy ap2, because the first vsnprintf
// has used up ap. A count of zero or below gives an empty string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// Returns 0 in these cases: at the end of s, for a lead byte from 0x80 to 0xBF or from 0xF8 up,
// for a sequence cut short, and for a missing continuation byte. Example: C3 A9 gives len 2 and r
// 0x03, then (0x03 << 6) | 0x29 = 0xE9, so the rune is U+00E9 with length 2.
size_t decodeRune(std::string_view s, size_t i, char32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t left = s.size() - i;
  if (left == 0) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2; r = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; r = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; r = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min refuses overlong forms. C0 80 decodes to 0, which is below 0x80, so it is refused.
  // Surrogates and values past U+10FFFF are refused as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, start, r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  // Trims from the back. An invalid tail, or a rune that does not end exactly at end, stops the
  // trimming. Example: 61 C2 A0 steps k back from 2 to 1 and decodes U+00A0 with length 2. Since 1
  // + 2 = 3, end becomes 1 and "a" is left.
  while (end > start) {
    // Find the start of the last rune: step back over continuation bytes (at most 3).
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t r;
    size_t n = decodeRune(s, k, r);
    if (n == 0 || k + n != end || !isUnicodeSpace(r)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Refuses C0 and C1 controls and DEL. It also refuses spaces other than ASCII space, the soft
// hyphen, the BOM, U+FFF9..U+FFFB, BMP private use, and every code point ending in FFFE or FFFF.
static bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r != ' ' && isUnicodeSpace(r)) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // An undecodable byte is escaped on its own and decoding goes on at the next byte, so one bad
    // lead byte never swallows the valid text after it.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if (r < 0x10000) {
          out += format("\\u%04x", static_cast<unsigned>(r));
        } else {
          out += format("\\U%08x", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    bool keep = n > 0 && ((r >= 0x20 && r < 0x7F) || r > 0x9F || r == '\t' || r == '\n' ||
                          (r == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
    if (keep) {
      out.append(s.substr(i, n));
    } else if (n == 0 || r < 0x80) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      n = 1;
    } else {
      out += format("\\u%04x", static_cast<unsigned>(r));
    }
    i += n;
  }
  return out;
}

std::string listText(const std::vector<std::string>& names) {
  // Appended, not "[" + text: GCC 12 at -O3 warns falsely (-Wrestrict) about the insert at the
  // front that operator+ does for a one-character literal.
  std::string out = "[";
  out += join(names, " ");
  out += ']';
  return out;
}

// Keeps empty fields. "a,,b" gives ["a", "", "b"], a trailing separator gives a trailing "", and
// "" gives [""].
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Puts the separator only between parts, so no parts gives "" and one part comes back unchanged.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vx
