// The PEM block finder and the DER reader on their own, then the finder's rules on whole key
// files made by ssh-keygen.
#include <gtest/gtest.h>

#include "auth/der.hpp"
#include "auth/pem.hpp"
#include "auth/private_key.hpp"
#include "auth_test_support.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::auth;
using namespace authtest;

namespace {

// A read's outcome without its value.
template <typename T>
Result<void> drop(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string bodyText(const std::optional<PemBlock>& b) {
  return b ? std::string(secretText(b->body)) : "<none>";
}

}  // namespace

TEST(PemFinder, BlocksAndHeaders) {
  struct Case {
    const char* name;
    std::string text;
    const char* label;  // nullptr: no block
    const char* body;
  } cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X", "hello"},
      {"CRLF and trailing blanks", "-----BEGIN X-----  \r\naGVs\r\nbG8=\t\r\n-----END X-----\r\n", "X",
       "hello"},
      {"no final line feed", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", "X", "hello"},
      {"explanatory text first", "Key for host a\n-- not a boundary --\n-----BEGIN A B-----\naGk=\n-----END A B-----\n",
       "A B", "hi"},
      {"second block ignored", "-----BEGIN ONE-----\nb25l\n-----END ONE-----\n-----BEGIN TWO-----\ndHdv\n-----END TWO-----\n",
       "ONE", "one"},
      {"malformed base64 skipped", "-----BEGIN ONE-----\nb25l!\n-----END ONE-----\n-----BEGIN TWO-----\ndHdv\n-----END TWO-----\n",
       "TWO", "two"},
      {"END label differs", "-----BEGIN ONE-----\nb25l\n-----END TWO-----\n", nullptr, ""},
      {"nested BEGIN wins", "-----BEGIN ONE-----\nb25l\n-----BEGIN TWO-----\ndHdv\n-----END TWO-----\n",
       "TWO", "two"},
      {"no END line", "-----BEGIN ONE-----\nb25l\n", nullptr, ""},
      {"BEGIN not at line start", "x -----BEGIN ONE-----\nb25l\n-----END ONE-----\n", nullptr, ""},
      {"headers need a blank line", "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\naGk=\n-----END K-----\n",
       nullptr, ""},
      {"empty body", "-----BEGIN K-----\n-----END K-----\n", "K", ""},
      {"nothing", "just some text\n", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = findPemBlock(asBytes(c.text));
    if (!c.label) {
      EXPECT_FALSE(block) << block->label;
      continue;
    }
    ASSERT_TRUE(block);
    EXPECT_EQ(block->label, c.label);
    EXPECT_EQ(bodyText(block), c.body);
  }
}

TEST(PemFinder, Rfc1421Headers) {
  std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "Comment: first part\n"
      "  and its continuation\n"
      "DEK-Info: AES-128-CBC,00FF\n"
      "\n"
      "aGk=\n"
      "-----END RSA PRIVATE KEY-----\n";
  auto block = findPemBlock(asBytes(text));
  ASSERT_TRUE(block);
  ASSERT_EQ(block->headers.size(), 3u);
  EXPECT_EQ(*block->header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(*block->header("Comment"), "first part and its continuation");
  EXPECT_EQ(*block->header("DEK-Info"), "AES-128-CBC,00FF");
  EXPECT_EQ(block->header("Other"), nullptr);
  EXPECT_EQ(bodyText(block), "hi");
}

TEST(PemFinder, KeyFilesWithSurroundingText) {
  const std::string& a = toolKey("ed25519-a", "ssh-keygen -q -t ed25519 -N '' -C '' -f \"$K\"");
  const std::string& b = toolKey("ed25519-b", "ssh-keygen -q -t ed25519 -N '' -C '' -f \"$K\"");
  std::string keyA = toString(readFile(a)), keyB = toString(readFile(b));
  Bytes blobA = publicBlobFromTool(a), blobB = publicBlobFromTool(b);

  auto loaded = [](const std::string& text) {
    auto signer = parsePrivateKey(asBytes(text));
    EXPECT_TRUE(signer) << signer.error().text();
    return signer ? (*signer)->publicKey()->marshal() : Bytes();
  };
  EXPECT_EQ(loaded("This is my key.\nUse it well.\n\n" + keyA), blobA);
  EXPECT_EQ(loaded(keyA + keyB), blobA);
  EXPECT_EQ(loaded(keyB + "trailing words\n" + keyA), blobB);
  std::string broken = keyA;
  broken.insert(broken.find('\n') + 5, "*");
  EXPECT_EQ(loaded(broken + keyB), blobB);

  for (std::string text : {std::string(), std::string("no key here\n"), broken}) {
    auto r = parsePrivateKey(asBytes(text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ssh: no key found");
    auto r2 = parsePrivateKeyWithPassphrase(asBytes(text), asBytes("pw"));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "ssh: no key found");
  }
  auto cert = parsePrivateKey(asBytes("-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n"));
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().text(), "ssh: unsupported key type \"CERTIFICATE\"");
}

TEST(DerReader, ElementsAndFaults) {
  // Good values.
  {
    Bytes data = *hex::decode("300e020100020200ff06052b81040022");
    der::Reader r(data);
    auto seq = r.sequence();
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq->smallInteger(), 0u);
    auto i = seq->unsignedInteger();
    ASSERT_TRUE(i);
    EXPECT_EQ(hex::encode(*i), "ff");
    EXPECT_EQ(*seq->objectIdentifier(), "1.3.132.0.34");
    EXPECT_TRUE(seq->finish());
    EXPECT_TRUE(r.finish());
  }
  {
    Bytes data = *hex::decode("06082a8648ce3d030107");
    EXPECT_EQ(*der::Reader(data).objectIdentifier(), "1.2.840.10045.3.1.7");
  }
  {
    // Long-form length.
    Bytes data(3 + 200, 0x11);
    data[0] = 0x04, data[1] = 0x81, data[2] = 200;
    auto v = der::Reader(data).octetString();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 200u);
  }
  struct Fault {
    const char* hex;
    std::function<Result<void>(der::Reader&)> read;
    const char* error;
  } faults[] = {
      {"", [](auto& r) { return drop(r.sequence()); },
       "asn1: data truncated: missing SEQUENCE"},
      {"0201", [](auto& r) { return drop(r.unsignedInteger()); }, "asn1: data truncated"},
      {"020300ff", [](auto& r) { return drop(r.unsignedInteger()); }, "asn1: data truncated"},
      {"0280", [](auto& r) { return drop(r.unsignedInteger()); }, "asn1: invalid length"},
      {"04810100", [](auto& r) { return drop(r.octetString()); }, "asn1: non-minimal length"},
      {"0482000100", [](auto& r) { return drop(r.octetString()); }, "asn1: non-minimal length"},
      {"020180", [](auto& r) { return drop(r.unsignedInteger()); }, "asn1: negative integer"},
      {"0202007f", [](auto& r) { return drop(r.unsignedInteger()); },
       "asn1: integer not minimally encoded"},
      {"0200", [](auto& r) { return drop(r.unsignedInteger()); }, "asn1: empty integer"},
      {"0205010000000000", [](auto& r) { return drop(r.smallInteger()); },
       "asn1: integer too large"},
      {"0403010203", [](auto& r) { return drop(r.unsignedInteger()); },
       "asn1: unexpected OCTET STRING, expected INTEGER"},
      {"a0020500", [](auto& r) { return r.null(); }, "asn1: unexpected [0], expected NULL"},
      {"06028001", [](auto& r) { return drop(r.objectIdentifier()); },
       "asn1: invalid object identifier"},
      {"06022a86", [](auto& r) { return drop(r.objectIdentifier()); },
       "asn1: invalid object identifier"},
      {"030101ff", [](auto& r) { return drop(r.bitString()); }, "asn1: invalid bit string"},
      {"05000500", [](auto& r) -> Result<void> { VX_TRY_VOID(r.null()); return r.finish(); },
       "asn1: trailing data"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.hex);
    Bytes data = *hex::decode(f.hex);
    der::Reader r(data);
    auto result = f.read(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), f.error);
    EXPECT_TRUE(result.error().is(ErrorKind::Asn1Structure));
  }
}
