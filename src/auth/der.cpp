// DER reader; see der.hpp. Only what key files need: single-byte tags, definite lengths in
// their shortest form, and no element longer than the data it sits in.
#include "auth/der.hpp"

#include "util/text.hpp"

namespace vx::auth::der {

namespace {

const char* tagName(uint8_t tag) {
  switch (tag) {
    case kInteger: return "INTEGER";
    case kBitString: return "BIT STRING";
    case kOctetString: return "OCTET STRING";
    case kNull: return "NULL";
    case kOid: return "OBJECT IDENTIFIER";
    case kSequence: return "SEQUENCE";
    default: return nullptr;
  }
}

std::string describeTag(uint8_t tag) {
  if (const char* name = tagName(tag)) return name;
  // Bits 0xa0 mark a constructed context-specific tag, so 0xa1 reads "[1]"; a primitive one such
  // as 0x81 falls through to "tag 0x81".
  if ((tag & 0xe0) == 0xa0) return format("[%d]", tag & 0x1f);
  return format("tag 0x%02x", tag);
}

}  // namespace

Error structureError(std::string what) {
  return Error("asn1: " + std::move(what), ErrorKind::Asn1Structure);
}

Result<ByteView> Reader::element(uint8_t tag) {
  if (empty()) return fail(structureError("data truncated: missing " + describeTag(tag)));
  uint8_t got = data_[pos_];
  if (got != tag)
    return fail(structureError("unexpected " + describeTag(got) + ", expected " + describeTag(tag)));
  size_t at = pos_ + 1;
  // The length byte must exist; after it is read, at is at most data_.size(), which keeps the
  // subtractions below from wrapping.
  if (at >= data_.size()) return fail(structureError("data truncated"));
  size_t len = data_[at++];
  // In the long form the low seven bits count the length bytes that follow, so 0x82 0x01 0x00
  // gives count 2 and len 256.
  if (len & 0x80) {
    size_t count = len & 0x7f;
    // 0x80 is the indefinite form, which DER forbids; more than 4 length bytes cannot be
    // a real key file.
    if (count == 0 || count > 4) return fail(structureError("invalid length"));
    if (data_.size() - at < count) return fail(structureError("data truncated"));
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | data_[at++];
    // data_[at - count] is the first length byte; a leading zero, or a value under 0x80 such as
    // 0x81 0x7f, is not the shortest form.
    if (data_[at - count] == 0 || len < 0x80) return fail(structureError("non-minimal length"));
  }
  // Compared by subtraction so a huge len cannot overflow at + len.
  if (data_.size() - at < len) return fail(structureError("data truncated"));
  pos_ = at + len;
  return data_.subspan(at, len);
}

Result<Reader> Reader::sequence() {
  VX_TRY(ByteView content, element(kSequence));
  return Reader(content);
}

// A different next tag, or the end, consumes nothing; only a [n] that is present but malformed is
// an error.
Result<std::optional<Reader>> Reader::optionalContext(int n) {
  if (!peek(contextTag(n))) return std::optional<Reader>();
  VX_TRY(ByteView content, element(contextTag(n)));
  return std::optional<Reader>(Reader(content));
}

Result<ByteView> Reader::unsignedInteger() {
  VX_TRY(ByteView v, element(kInteger));
  if (v.empty()) return fail(structureError("empty integer"));
  // Redundant sign bytes are refused: 00 80 is 128, but 00 7f could have been written as 7f alone.
  if (v.size() > 1 && ((v[0] == 0 && !(v[1] & 0x80)) || (v[0] == 0xff && (v[1] & 0x80))))
    return fail(structureError("integer not minimally encoded"));
  if (v[0] & 0x80) return fail(structureError("negative integer"));
  // Leading zero bytes are stripped, so 00 80 returns 80 and the value zero (a single 00) returns
  // an empty view.
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.subspan(i);
}

Result<uint32_t> Reader::smallInteger() {
  VX_TRY(ByteView v, unsignedInteger());
  if (v.size() > 4) return fail(structureError("integer too large"));
  uint32_t x = 0;
  for (uint8_t b : v) x = (x << 8) | b;
  return x;
}

Result<ByteView> Reader::bitString() {
  VX_TRY(ByteView v, element(kBitString));
  // The first byte counts the unused bits in the last byte; only zero is accepted, and it is
  // dropped from the result.
  if (v.empty() || v[0] != 0) return fail(structureError("invalid bit string"));
  return v.subspan(1);
}

Result<std::string> Reader::objectIdentifier() {
  VX_TRY(ByteView v, element(kOid));
  if (v.empty()) return fail(structureError("invalid object identifier"));
  std::string out;
  uint64_t value = 0;
  bool first = true, fresh = true;
  // Components are base-128 with the high bit as continuation: 2a 86 48 gives 42, then (6 << 7) |
  // 0x48 = 840, read as "1.2.840".
  for (size_t i = 0; i < v.size(); ++i) {
    // A component may not start with the padding byte 0x80, nor grow beyond 56 bits.
    if (fresh && v[i] == 0x80) return fail(structureError("invalid object identifier"));
    if (value >> 56) return fail(structureError("invalid object identifier"));
    value = (value << 7) | (v[i] & 0x7f);
    fresh = false;
    if (v[i] & 0x80) continue;
    if (first) {
      // The first component packs two arcs as 40 * a + b, so 42 gives 1.2, and every value from 80
      // up has a = 2.
      uint64_t a = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(a);
      out += '.';
      out += std::to_string(value - 40 * a);
      first = false;
    } else {
      out += '.';
      out += std::to_string(value);
    }
    value = 0;
    fresh = true;
  }
  if (!fresh) return fail(structureError("invalid object identifier"));
  return out;
}

Result<void> Reader::null() {
  VX_TRY(ByteView v, element(kNull));
  if (!v.empty()) return fail(structureError("invalid NULL"));
  return {};
}

Result<void> Reader::finish() const {
  if (!empty()) return fail(structureError("trailing data"));
  return {};
}

}  // namespace vx::auth::der
