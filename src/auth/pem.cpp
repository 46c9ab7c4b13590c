// PEM block finder; see pem.hpp. Lines end in LF or CR LF, and blanks or tabs at a line's end
// are ignored, as the lax reading of RFC 7468 allows. The body may hold private key material,
// so its text and decoded bytes stay in wiped buffers.
#include "auth/pem.hpp"

#include "util/base64.hpp"

namespace vx::auth {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Splits the text into lines without their line ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ >= text_.size(); }
  size_t position() const { return pos_; }
  void seek(size_t pos) { pos_ = pos; }
  std::string_view next() {
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return trimRight(line);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A label is printable ASCII; inner blanks and hyphens may not sit at either end.
bool validLabel(std::string_view label) {
  for (char c : label)
    if (c < 0x20 || c > 0x7e) return false;
  if (label.empty()) return true;
  auto edge = [](char c) { return c == '-' || c == ' '; };
  return !edge(label.front()) && !edge(label.back());
}

// The label of a boundary line "<prefix>LABEL-----", or nullopt.
std::optional<std::string_view> boundaryLabel(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) ||
      line.size() < prefix.size() + kDashes.size())
    return std::nullopt;
  std::string_view label = line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
  if (!validLabel(label)) return std::nullopt;
  return label;
}

// Reads the rest of a block after its BEGIN line; nullopt when it is malformed.
std::optional<PemBlock> readBlock(Lines& lines, std::string_view label) {
  PemBlock block;
  block.label = std::string(label);
  SecretString base64Text;
  bool inHeaders = true;
  while (!lines.atEnd()) {
    std::string_view line = lines.next();
    if (auto end = boundaryLabel(line, kEnd)) {
      if (*end != label) return std::nullopt;
      if (inHeaders && !block.headers.empty()) return std::nullopt;  // no blank line
      auto decoded = base64::decode(std::string_view(base64Text.data(), base64Text.size()));
      if (!decoded) return std::nullopt;
      block.body.assign(decoded->begin(), decoded->end());
      secureWipe(decoded->data(), decoded->size());
      return block;
    }
    if (line.starts_with(kBegin)) return std::nullopt;
    if (inHeaders) {
      if (!block.headers.empty() && !line.empty() && isBlank(line.front())) {
        // RFC 1421 continuation line: folded into the previous value.
        block.headers.back().second += " ";
        block.headers.back().second += trimLeft(line);
        continue;
      }
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        block.headers.emplace_back(std::string(trimRight(line.substr(0, colon))),
                                   std::string(trimLeft(line.substr(colon + 1))));
        continue;
      }
      inHeaders = false;
      if (line.empty()) continue;  // the blank line that ends the headers
      if (!block.headers.empty()) return std::nullopt;
    }
    for (char c : line)
      if (!isBlank(c)) base64Text.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

std::optional<PemBlock> findPemBlock(ByteView text) {
  Lines lines(asText(text));
  while (!lines.atEnd()) {
    std::string_view line = lines.next();
    auto label = boundaryLabel(line, kBegin);
    if (!label) continue;
    size_t afterBegin = lines.position();
    if (auto block = readBlock(lines, *label)) return block;
    lines.seek(afterBegin);
  }
  return std::nullopt;
}

}  // namespace vx::auth
