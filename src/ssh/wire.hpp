// The one reader/writer pair for SSH wire data (RFC 4251 section 5): byte, boolean, uint32,
// uint64, string, mpint, name-list. The reader hands out views into its input; its failure
// is sticky, so a whole message is read first and checked once. finish() refuses trailing
// bytes. Nobody indexes packet bytes by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace vx::ssh {

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  uint8_t byte();
  bool boolean();
  uint32_t uint32();
  uint64_t uint64();
  ByteView string();                 // length-prefixed bytes
  std::string_view text() { return asText(string()); }
  ByteView mpint();                  // two's complement big-endian magnitude as sent
  // mpint that must not be negative; leading zero bytes stripped.
  ByteView positiveMpint();
  std::vector<std::string> nameList();
  ByteView raw(size_t n);            // exactly n bytes
  ByteView rest();                   // everything left

  bool ok() const { return ok_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool empty() const { return remaining() == 0; }
  // Fails the reader (sticky), e.g. after a semantic check.
  void setFailed() { ok_ = false; }
  // ok() and nothing left over.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool need(size_t n);
  ByteView data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Writer over any byte vector (plain Bytes, or SecretBytes for key material).
template <typename Vec>
class BasicWriter {
 public:
  BasicWriter() = default;

  BasicWriter& byte(uint8_t v) { return append(&v, 1); }
  BasicWriter& boolean(bool v) { return byte(v ? 1 : 0); }
  BasicWriter& uint32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    return append(b, 4);
  }
  BasicWriter& uint64(uint64_t v) {
    uint32(uint32_t(v >> 32));
    return uint32(uint32_t(v));
  }
  BasicWriter& raw(ByteView b) { return append(b.data(), b.size()); }
  BasicWriter& raw(std::string_view s) { return raw(asBytes(s)); }
  BasicWriter& string(ByteView b) {
    uint32(static_cast<uint32_t>(b.size()));
    return raw(b);
  }
  BasicWriter& string(std::string_view s) { return string(asBytes(s)); }
  BasicWriter& string(const char* s) { return string(std::string_view(s)); }
  // A string whose content is built by f(sub-writer).
  template <typename F>
  BasicWriter& nested(F&& f) {
    size_t at = buf_.size();
    uint32(0);
    f(*this);
    uint32_t len = static_cast<uint32_t>(buf_.size() - at - 4);
    buf_[at] = uint8_t(len >> 24);
    buf_[at + 1] = uint8_t(len >> 16);
    buf_[at + 2] = uint8_t(len >> 8);
    buf_[at + 3] = uint8_t(len);
    return *this;
  }
  // mpint from an unsigned big-endian magnitude (leading zeros stripped, sign byte added).
  BasicWriter& mpint(ByteView magnitude) {
    size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    auto m = magnitude.subspan(i);
    bool pad = !m.empty() && (m[0] & 0x80);
    uint32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
    if (pad) byte(0);
    return raw(m);
  }
  BasicWriter& nameList(const std::vector<std::string>& names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) joined += ',';
      joined += names[i];
    }
    return string(joined);
  }

  const Vec& bytes() const { return buf_; }
  Vec take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  // The one way the buffer grows. GCC 12 at -O3 (the Windows release build) warns falsely
  // about the growth path of vector's insert (-Wstringop-overflow, "writing N bytes into a
  // region of size 0"), whatever the allocator; the sizes are the vector's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  BasicWriter& append(const uint8_t* p, size_t n) {
    buf_.insert(buf_.end(), p, p + n);
    return *this;
  }
#pragma GCC diagnostic pop

  Vec buf_;
};

using Writer = BasicWriter<Bytes>;
using SecretWriter = BasicWriter<SecretBytes>;

// Reads the message number of a packet payload, or nullopt when it is empty.
inline std::optional<uint8_t> messageType(ByteView payload) {
  if (payload.empty()) return std::nullopt;
  return payload[0];
}

}  // namespace vx::ssh
