// Text helpers: printf-style formatting, Go-style quoting (%q), name lists (%v), Unicode trimming.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// printf into a std::string. Use "%s" with .c_str() for texts without NUL bytes;
// for arbitrary bytes concatenate instead.
std::string format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));

// A text in double quotes with backslash escapes for quotes, backslashes, control
// characters, non-printable runes (\u00a0) and invalid UTF-8 bytes (\xff).
std::string quote(std::string_view s);

// Server-supplied text made safe to print on a terminal: printable characters and valid UTF-8
// stay as they are, as do tab, line feed and a carriage return right before a line feed.
// Every other control (ESC, BEL, a lone CR, DEL, the C1 range U+0080..U+009F) and every byte
// that is not valid UTF-8 becomes a visible escape (\x1b, \u009b, \xff), so a peer cannot
// move the cursor, retitle the window or fake a prompt. Printable text comes back unchanged.
std::string escapeControls(std::string_view s);

// A list of names as "[a b c]".
std::string listText(const std::vector<std::string>& names);

// Unicode White_Space (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space. Bytes that are not valid UTF-8 are
// never trimmed (they end the trimming).
std::string_view trimSpace(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns its length (0 when invalid) and the rune.
size_t decodeRune(std::string_view s, size_t i, char32_t& rune);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vx
