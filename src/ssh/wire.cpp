// SSH wire reader; see wire.hpp.
#include "ssh/wire.hpp"

namespace vx::ssh {

// Compares the bytes left against n without computing pos_ + n, so a huge n cannot overflow. Once
// this returns false, every later read fails too.
bool Reader::need(size_t n) {
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::byte() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

bool Reader::boolean() { return byte() != 0; }

uint32_t Reader::uint32() {
  if (!need(4)) return 0;
  uint32_t v = (uint32_t(data_[pos_]) << 24) | (uint32_t(data_[pos_ + 1]) << 16) |
               (uint32_t(data_[pos_ + 2]) << 8) | uint32_t(data_[pos_ + 3]);
  pos_ += 4;
  return v;
}

// If the first half fails, the second fails too and the result is 0.
uint64_t Reader::uint64() {
  uint64_t hi = uint32();
  uint64_t lo = uint32();
  return (hi << 32) | lo;
}

ByteView Reader::raw(size_t n) {
  if (!need(n)) return {};
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

// raw() checks the 32-bit length against what is left, so a length beyond the message fails the
// reader.
ByteView Reader::string() {
  uint32_t len = uint32();
  if (!ok_) return {};
  return raw(len);
}

ByteView Reader::mpint() { return string(); }

// A first byte with the high bit set (a negative value) fails the reader. For example, 00 FF
// becomes FF after stripping, and an all-zero value becomes empty.
ByteView Reader::positiveMpint() {
  ByteView v = string();
  if (!ok_) return {};
  if (!v.empty() && (v[0] & 0x80)) {
    ok_ = false;
    return {};
  }
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

// An empty string gives no names. "a,,b" gives "a", "", "b", so empty entries are kept.
std::vector<std::string> Reader::nameList() {
  ByteView v = string();
  std::vector<std::string> names;
  if (!ok_ || v.empty()) return names;
  std::string_view s = asText(v);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      names.emplace_back(s.substr(start));
      break;
    }
    names.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

ByteView Reader::rest() {
  if (!ok_) return {};
  ByteView v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

}  // namespace vx::ssh
