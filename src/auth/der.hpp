// A small reader for the DER subset that private key files use: SEQUENCE, INTEGER, OCTET
// STRING, BIT STRING, OBJECT IDENTIFIER, NULL and explicit context tags, with definite
// minimal lengths only. Every decoding fault is an error of kind Asn1Structure with a short
// "asn1: ..." text, so a caller can tell "not this structure" from a semantic refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::auth::der {

enum Tag : uint8_t {
  kInteger = 0x02,
  kBitString = 0x03,
  kOctetString = 0x04,
  kNull = 0x05,
  kOid = 0x06,
  kSequence = 0x30,
};
// The tag of an explicit, constructed context-specific element [n].
constexpr uint8_t contextTag(int n) { return uint8_t(0xa0 | n); }

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  // True when the next element has this tag (false at the end).
  bool peek(uint8_t tag) const { return !empty() && data_[pos_] == tag; }

  // The content of the next element, which must carry `tag`.
  Result<ByteView> element(uint8_t tag);
  Result<Reader> sequence();
  // [n] EXPLICIT: a reader over its content when present, nullopt when the next element is
  // something else.
  Result<std::optional<Reader>> optionalContext(int n);
  // A non-negative INTEGER as its big-endian magnitude without leading zero bytes.
  Result<ByteView> unsignedInteger();
  // A non-negative INTEGER that fits in 32 bits (versions).
  Result<uint32_t> smallInteger();
  Result<ByteView> octetString() { return element(kOctetString); }
  // A BIT STRING made of whole bytes.
  Result<ByteView> bitString();
  // An OBJECT IDENTIFIER in dotted decimal form ("1.2.840.10045.2.1").
  Result<std::string> objectIdentifier();
  Result<void> null();
  // Fails with "asn1: trailing data" unless everything was read.
  Result<void> finish() const;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// A DER decoding fault: "asn1: <what>" with kind Asn1Structure.
Error structureError(std::string what);

}  // namespace vx::auth::der
