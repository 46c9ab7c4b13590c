// Lexical path cleaning, joining and directory parts; see path_text.hpp.
#include "platform/path_text.hpp"

#include <vector>

namespace vx::platform::pathtext {

namespace {

bool isSeparator(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }
char separatorOf(Style style) { return style == Style::Windows ? '\\' : '/'; }

bool isDriveVolume(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

std::string withSeparators(std::string_view s, Style style) {
  std::string out(s);
  if (style == Style::Windows)
    for (char& c : out)
      if (c == '/') c = '\\';
  return out;
}

}  // namespace

// A drive volume is two characters. A UNC volume runs through the share name, so \\host\share\x
// gives 12, the length of \\host\share. Without a share name after the host, as in \\host\, the
// result is 0.
size_t volumeLength(std::string_view p, Style style) {
  if (style != Style::Windows) return 0;
  if (isDriveVolume(p)) return 2;
  // UNC: two separators, a host name, a separator, a share name.
  if (p.size() >= 5 && isSeparator(p[0], style) && isSeparator(p[1], style) &&
      !isSeparator(p[2], style)) {
    size_t n = 3;
    while (n < p.size() && !isSeparator(p[n], style)) ++n;
    if (n + 1 < p.size() && !isSeparator(p[n + 1], style)) {
      size_t m = n + 1;
      while (m < p.size() && !isSeparator(p[m], style)) ++m;
      return m;
    }
  }
  return 0;
}

std::string clean(std::string_view path, Style style) {
  const char sep = separatorOf(style);
  size_t vol = volumeLength(path, style);
  std::string volume = withSeparators(path.substr(0, vol), style);
  std::string_view rest = path.substr(vol);
  // Only a volume remains. A UNC share is returned as it is, while "C:" becomes "C:." and ""
  // becomes ".".
  if (rest.empty()) {
    if (vol > 2) return volume;  // a UNC share alone
    return volume + ".";
  }
  bool rooted = isSeparator(rest[0], style);
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i], style)) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i], style)) ++i;
    std::string_view e = rest.substr(start, i - start);
    if (e.empty() || e == ".") continue;
    // ".." pops the previous element. When there is none, or it is itself "..", a relative path
    // keeps it, so "a/../../b" becomes "../b". Under a root it is dropped, so "/../b" becomes
    // "/b".
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k) out += sep;
    out.append(elems[k]);
  }
  // Nothing was written past the volume, which happens only for a relative path with no elements
  // left, as "a/.." gives ".".
  if (out.size() == volume.size()) out += '.';
  return out;
}

// Empty parts are skipped rather than joined, so ("", "x") cleans to "x" instead of becoming the
// rooted "/x".
std::string join(std::string_view dir, std::string_view name, Style style) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return clean(name, style);
  if (name.empty()) return clean(dir, style);
  std::string joined(dir);
  // "C:" joined with "x" stays drive-relative ("C:x"), as the system reads it.
  if (!(style == Style::Windows && dir.size() == 2 && isDriveVolume(dir))) joined += separatorOf(style);
  joined.append(name);
  return clean(joined, style);
}

// The result is the text before the last separator and is not cleaned: "/a/b" gives "/a", "/a"
// gives "/", Windows "C:\a" gives "C:\", and "a" gives "".
std::string directoryOf(std::string_view path, Style style) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], style)) --i;
  if (i == 0) return "";
  size_t end = i - 1;  // index of the last separator
  // A root keeps its separator: "/", "\\", "C:\\".
  if (end == 0) return std::string(path.substr(0, 1));
  if (style == Style::Windows && end == 2 && isDriveVolume(path)) return std::string(path.substr(0, 3));
  return std::string(path.substr(0, end));
}

}  // namespace vx::platform::pathtext
