// Faults no tool writes, made by editing the decoded body of a tool-made key: the OpenSSH
// format's layout, padding, counts, KDF and cipher fields and key checks; legacy PEM headers
// and padding; DER structure. Each table names the edit and the text it must produce.
#include <gtest/gtest.h>

#include <functional>

#include "auth/pem.hpp"
#include "auth/private_key.hpp"
#include "auth_test_support.hpp"
#include "crypto/block_cipher.hpp"
#include "crypto/hash.hpp"
#include "ssh/wire.hpp"
#include "util/hex.hpp"

using namespace vx;
using namespace vx::auth;
using namespace authtest;

namespace {

const std::string kPass = "pass phrase";
const std::string kKeygen = "ssh-keygen -q -C '' -f \"$K\" ";

// Reads the file that toolKey gives for this name and command. Each helper below pairs one fixed
// name with one ssh-keygen command.
Bytes toolFile(const char* name, const std::string& command) { return readFile(toolKey(name, command)); }
Bytes ed25519File() { return toolFile("openssh-ed25519", kKeygen + "-N '' -t ed25519"); }
// -a 2 sets the bcrypt KDF to two rounds, so each passphrase derivation in these tests stays
// quick. The rounds value is the last field of kdfOptions, which the rounds-0 case below depends
// on.
Bytes ed25519EncryptedFile() {
  return toolFile("openssh-ed25519-ctr", kKeygen + "-a 2 -N '" + kPass + "' -t ed25519");
}
Bytes ecdsaFile() { return toolFile("openssh-ecdsa256", kKeygen + "-N '' -t ecdsa -b 256"); }
Bytes rsaFile() { return toolFile("openssh-rsa", kKeygen + "-N '' -t rsa -b 2048"); }
// -Z aes256-cbc makes the encrypted section a run of whole 16-byte AES blocks, which the "not
// whole blocks" case breaks by adding one byte.
Bytes cbcFile() {
  return toolFile("openssh-ecdsa-cbc", kKeygen + "-a 2 -N '" + kPass + "' -t ecdsa -Z aes256-cbc");
}

// Builds PEM text: the BEGIN line, then any "Key: value" headers, then the base64 body cut into
// 64-character lines, then the END line. A 100-character base64 string becomes one line of 64 and
// one of 36.
std::string pem(const std::string& label, ByteView body,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string text = "-----BEGIN " + label + "-----\n";
  for (const auto& [k, v] : headers) text += k + ": " + v + "\n";
  // The blank line that ends the header block is written only when there are headers, so a
  // header-less block starts its base64 straight after BEGIN.
  if (!headers.empty()) text += "\n";
  std::string b64 = base64::encode(body);
  for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
  return text + "-----END " + label + "-----\n";
}

// On a missing block this records a non-fatal failure and returns an empty PemBlock, so the caller
// goes on with an empty body instead of dereferencing nothing.
PemBlock blockOf(ByteView file) {
  auto block = findPemBlock(file);
  EXPECT_TRUE(block);
  return block ? *block : PemBlock{};
}

Bytes bodyOf(ByteView file) {
  PemBlock b = blockOf(file);
  return Bytes(b.body.begin(), b.body.end());
}

// The OpenSSH body's outer fields.
struct OpenSshBody {
  // The explicit length of 15 keeps the trailing NUL in the magic. Built from the literal alone,
  // the string would stop at the NUL and hold 14 characters.
  std::string magic{"openssh-key-v1\0", 15};
  std::string cipher, kdf;
  Bytes kdfOptions;
  // The key count is written as given, whatever the size of publicKeys, so a test can make the two
  // disagree.
  uint32_t count = 1;
  std::vector<Bytes> publicKeys;
  Bytes section;
  // These bytes are written raw after the private section. from() leaves the trailer empty, and
  // only edits fill it.
  Bytes trailer;

  // Splits the body into the cipher name, KDF name, KDF options, count, one public key and the
  // private section. It reads exactly one public key, which matches the single-key files the tools
  // write. The final done() check expects nothing to follow the section.
  static OpenSshBody from(ByteView file) {
    PemBlock block = blockOf(file);
    // subspan(15) skips the magic without comparing it. On output the member's default magic is
    // written instead, which is why the wrong-magic edit changes the member.
    ssh::Reader r(ByteView(block.body).subspan(15));
    OpenSshBody b;
    b.cipher = std::string(r.text());
    b.kdf = std::string(r.text());
    ByteView opts = r.string();
    b.kdfOptions.assign(opts.begin(), opts.end());
    b.count = r.uint32();
    ByteView pub = r.string();
    b.publicKeys.emplace_back(pub.begin(), pub.end());
    ByteView sec = r.string();
    b.section.assign(sec.begin(), sec.end());
    EXPECT_TRUE(r.done());
    return b;
  }
  // Writes the fields in the order from() reads them. Each entry of publicKeys becomes its own
  // string, whatever count says.
  std::string file() const {
    ssh::Writer w;
    w.raw(magic).string(cipher).string(kdf).string(kdfOptions).uint32(count);
    for (const auto& k : publicKeys) w.string(k);
    w.string(section).raw(trailer);
    return pem("OPENSSH PRIVATE KEY", w.bytes());
  }
};

// An unencrypted private section: check numbers, the key type and its fields (all string-
// shaped on the wire, mpints included), the comment, then the padding.
struct PlainSection {
  // The check numbers are written back exactly as edited. The "check numbers differ" case flips a
  // bit in one of them so they no longer match.
  uint32_t check1 = 0, check2 = 0;
  // Every field is a length-prefixed string, including mpints, so one loop of string reads covers
  // the key type, the key fields and the comment for every key type.
  std::vector<Bytes> fields;  // key type, key fields, comment
  // The padding is kept as raw bytes, not parsed. An edit can set it to any content, including
  // none.
  Bytes padding;

  // Reads the two check numbers and exactly fieldCount strings, and takes everything after them as
  // padding. A wrong fieldCount shifts the fields into the padding or into a failed read, which
  // the ok() expectation catches.
  static PlainSection from(ByteView section, size_t fieldCount) {
    ssh::Reader r(section);
    PlainSection s;
    s.check1 = r.uint32();
    s.check2 = r.uint32();
    for (size_t i = 0; i < fieldCount; ++i) {
      ByteView f = r.string();
      s.fields.emplace_back(f.begin(), f.end());
    }
    ByteView rest = r.rest();
    s.padding.assign(rest.begin(), rest.end());
    EXPECT_TRUE(r.ok());
    return s;
  }
  // Padding is written raw and not length-prefixed, so the rebuilt section's size follows whatever
  // padding the edit chose.
  Bytes bytes() const {
    ssh::Writer w;
    w.uint32(check1).uint32(check2);
    for (const auto& f : fields) w.string(f);
    w.raw(padding);
    return w.take();
  }
};

using Edit = std::function<void(OpenSshBody&, PlainSection&)>;

// Field counts after the check numbers: type, key fields, comment.
constexpr size_t kEd25519Fields = 4, kEcdsaFields = 5, kRsaFields = 8;

// The section is parsed, edited and re-serialized into body.section before body.file() runs. An
// edit that writes body.section directly would be overwritten here, so section edits go through
// the PlainSection.
std::string editedPlainKey(ByteView file, size_t fieldCount, const Edit& edit) {
  OpenSshBody body = OpenSshBody::from(file);
  PlainSection section = PlainSection::from(body.section, fieldCount);
  edit(body, section);
  body.section = section.bytes();
  return body.file();
}

// The order of the P-256 base point.
const Bytes kP256Order =
    *hex::decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

}  // namespace

// Each case edits one plain tool key and expects either a load that also signs and verifies, or a
// refusal with exact text. The strings "passphrase missing" and "rsa: " are markers that switch to
// looser checks.
TEST(OpenSshFaults, PlainKeyEdits) {
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    size_t fields;
    Edit edit;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"padding 1,2,4", ed25519File, kEd25519Fields,
       [](auto&, auto& s) { s.padding = {1, 2, 4}; }, "ssh: padding not as expected"},
      {"no padding", ed25519File, kEd25519Fields, [](auto&, auto& s) { s.padding.clear(); },
       nullptr},
      {"padding 1..7", ed25519File, kEd25519Fields,
       [](auto&, auto& s) { s.padding = {1, 2, 3, 4, 5, 6, 7}; }, nullptr},
      {"key count 2", ed25519File, kEd25519Fields, [](auto& b, auto&) { b.count = 2; },
       "ssh: multi-key files are not supported"},
      {"two public keys", ed25519File, kEd25519Fields,
       [](auto& b, auto&) {
         // Setting the count to 2 and also adding a second public key makes the file
         // self-consistent, so the refusal shown is for multiple keys as such, with the same text
         // as the count-only case.
         b.count = 2;
         b.publicKeys.push_back(b.publicKeys[0]);
       },
       "ssh: multi-key files are not supported"},
      {"byte after the private section", ed25519File, kEd25519Fields,
       [](auto& b, auto&) { b.trailer = {0}; }, "ssh: unexpected trailing data"},
      {"KDF options with KDF none", ed25519File, kEd25519Fields,
       [](auto& b, auto&) { b.kdfOptions = {0}; }, "ssh: invalid openssh private key"},
      {"check numbers differ", ed25519File, kEd25519Fields, [](auto&, auto& s) { s.check2 ^= 1; },
       "ssh: malformed OpenSSH key"},
      {"wrong magic", ed25519File, kEd25519Fields, [](auto& b, auto&) { b.magic[7] = 'w'; },
       "ssh: invalid openssh private key format"},
      {"unknown key type", ed25519File, kEd25519Fields,
       [](auto&, auto& s) { s.fields[0] = toBytes("ssh-foo"); }, "ssh: unhandled key type"},
      {"Ed25519 key of 63 bytes, bad padding", ed25519File, kEd25519Fields,
       [](auto&, auto& s) {
         // For Ed25519, fields[2] is the private key. Dropping its last byte leaves 63 bytes. The
         // padding {9} is wrong as well, yet the expected text is the length error, so the length
         // is checked before the padding.
         s.fields[2].pop_back();
         s.padding = {9};
       },
       "ssh: private key unexpected length"},
      {"key fields cut short", ed25519File, kEd25519Fields,
       [](auto&, auto& s) {
         // Only the type and the public key remain. With no padding after them, reading the
         // missing private field runs off the end of the section, which gives "short read".
         s.fields.resize(2);
         s.padding.clear();
       },
       "ssh: short read"},
      {"cipher without KDF", ed25519File, kEd25519Fields,
       [](auto& b, auto&) { b.cipher = "aes256-ctr"; }, "passphrase missing"},
      {"EC curve unknown, bad padding", ecdsaFile, kEcdsaFields,
       [](auto&, auto& s) {
         // The same unknown curve with the padding {2} gives the padding error. The next case,
         // with the padding untouched, gives the curve error, so here the padding is checked
         // before the curve name.
         s.fields[1] = toBytes("nistp999");
         s.padding = {2};
       },
       "ssh: padding not as expected"},
      {"EC curve unknown", ecdsaFile, kEcdsaFields,
       [](auto&, auto& s) { s.fields[1] = toBytes("nistp999"); },
       "ssh: unhandled elliptic curve: nistp999"},
      {"EC point off the curve", ecdsaFile, kEcdsaFields,
       [](auto&, auto& s) { s.fields[2].back() ^= 1; }, "ssh: failed to unmarshal public key"},
      {"EC scalar equal to the order", ecdsaFile, kEcdsaFields,
       [](auto&, auto& s) {
         // The leading zero keeps the mpint positive, because the order's first byte has its high
         // bit set. The scalar then equals the order, the smallest value out of range.
         s.fields[3] = {0};
         s.fields[3].insert(s.fields[3].end(), kP256Order.begin(), kP256Order.end());
       },
       "ssh: scalar is out of range"},
      {"EC scalar of another key", ecdsaFile, kEcdsaFields,
       [](auto&, auto& s) { s.fields[3].back() ^= 1; }, "ssh: public key does not match private key"},
      {"RSA private exponent altered", rsaFile, kRsaFields,
       [](auto&, auto& s) { s.fields[3].back() ^= 2; }, "rsa: "},
      {"RSA negative modulus", rsaFile, kRsaFields,
       [](auto&, auto& s) { s.fields[1][0] = 0x80; }, "ssh: negative integer in private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.file() runs the tool helper again for each case, so every case starts from an unedited
    // file.
    std::string file = editedPlainKey(c.file(), c.fields, c.edit);
    auto r = parsePrivateKey(asBytes(file));
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().text();
      // A key that loads must also work. This shows that no padding at all and the 1..7 run both
      // give usable keys.
      if (r) expectSignsAndVerifies(**r);
      continue;
    }
    ASSERT_FALSE(r);
    // PassphraseMissing is checked by kind, not by text. The RSA case compares only the "rsa: "
    // prefix, since the rest of that message is not given here.
    if (std::string(c.error) == "passphrase missing")
      EXPECT_TRUE(r.error().is(ErrorKind::PassphraseMissing)) << r.error().text();
    else if (std::string(c.error) == "rsa: ")
      EXPECT_EQ(r.error().text().substr(0, 5), "rsa: ") << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error);
  }
}

// Both bodies are shorter than the 15-byte magic: the empty one, and the 14-character magic
// without its NUL. Each is refused as a format error rather than a short read.
TEST(OpenSshFaults, BodyShorterThanTheMagic) {
  for (std::string body : {std::string(), std::string("openssh-key-v1")}) {
    auto r = parsePrivateKey(asBytes(pem("OPENSSH PRIVATE KEY", asBytes(body))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ssh: invalid openssh private key format");
  }
}

// Each case edits the outer fields of a tool key and parses it twice. Without a passphrase:
// nullptr expects the PassphraseMissing kind, a non-empty string expects that prefix, and ""
// expects no check. With kPass, when withPassphrase is set, the text must match exactly.
TEST(OpenSshFaults, PassphraseRuleEdits) {
  using BodyEdit = std::function<void(OpenSshBody&)>;
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    BodyEdit edit;
    const char* withoutPassphrase;  // nullptr: passphrase missing
    const char* withPassphrase;
  } cases[] = {
      {"not encrypted", ed25519File, [](auto&) {}, "", "ssh: key is not password protected"},
      {"KDF without cipher", ed25519EncryptedFile, [](auto& b) { b.cipher = "none"; }, nullptr,
       "ssh: key is not password protected"},
      {"cipher without KDF", ed25519EncryptedFile, [](auto& b) { b.kdf = "none"; }, nullptr,
       "ssh: key is not password protected"},
      {"unknown KDF", ed25519EncryptedFile, [](auto& b) { b.kdf = "scrypt"; }, nullptr,
       "ssh: unknown KDF \"scrypt\", only supports \"bcrypt\""},
      {"unknown cipher after the KDF", ed25519EncryptedFile,
       [](auto& b) {
         // aes128-ctr is an unsupported cipher, yet the expected text is the bcrypt error. The key
         // derivation therefore runs before the cipher name is checked.
         b.cipher = "aes128-ctr";
         // The rounds value is the final uint32 of kdfOptions and is 2 for this file, so zeroing
         // its last byte turns it into 0.
         b.kdfOptions.back() = 0;  // rounds 0: the derivation's refusal comes first
       },
       nullptr, "bcrypt_pbkdf: number of rounds is too small"},
      {"unknown cipher", ed25519EncryptedFile, [](auto& b) { b.cipher = "aes128-ctr"; }, nullptr,
       "ssh: unknown cipher \"aes128-ctr\", only supports \"aes256-ctr\" or \"aes256-cbc\""},
      {"KDF options with a byte more", ed25519EncryptedFile,
       [](auto& b) { b.kdfOptions.push_back(0); }, nullptr, "ssh: unexpected trailing data"},
      {"empty salt", ed25519EncryptedFile,
       [](auto& b) { b.kdfOptions = {0, 0, 0, 0, 0, 0, 0, 16}; }, nullptr,
       "bcrypt_pbkdf: bad salt length"},
      {"CBC section not whole blocks", cbcFile, [](auto& b) { b.section.push_back(0); }, nullptr,
       "ssh: invalid encrypted private key length, not a multiple of the block size"},
      {"CTR section altered", ed25519EncryptedFile, [](auto& b) { b.section[1] ^= 1; }, nullptr,
       "x509: decryption password incorrect"},
      {"embedded public key unreadable", ed25519EncryptedFile,
       [](auto& b) { b.publicKeys[0] = toBytes("garbage"); },
       "ssh: failed to parse embedded public key: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSshBody body = OpenSshBody::from(c.file());
    c.edit(body);
    std::string file = body.file();
    auto first = parsePrivateKey(asBytes(file));
    // A nullptr expects the parse to ask for a passphrase rather than name a fault.
    if (!c.withoutPassphrase) {
      ASSERT_FALSE(first);
      EXPECT_TRUE(first.error().is(ErrorKind::PassphraseMissing)) << first.error().text();
    } else if (*c.withoutPassphrase) {
      ASSERT_FALSE(first);
      // Only the prefix is compared, because the text after it reports a nested parse error that
      // these cases leave open.
      EXPECT_EQ(first.error().text().substr(0, strlen(c.withoutPassphrase)), c.withoutPassphrase)
          << first.error().text();
      // A concrete error must not also carry the PassphraseMissing kind, or callers would prompt
      // for a passphrase that cannot help.
      EXPECT_FALSE(first.error().is(ErrorKind::PassphraseMissing));
    }
    if (c.withPassphrase) {
      // The correct passphrase is given, so each expected error comes from the edit itself.
      auto second = parsePrivateKeyWithPassphrase(asBytes(file), asBytes(kPass));
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), c.withPassphrase);
    }
  }
}

namespace {

// openssl's -traditional writes a PKCS#1 "RSA PRIVATE KEY" with Proc-Type and DEK-Info headers,
// here using AES-128-CBC.
Bytes legacyRsaFile() {
  return toolFile("openssl-rsa-aes128", "openssl genrsa -traditional -aes128 -passout pass:'" +
                                            kPass + "' -out \"$K\" 1024");
}
Bytes plainDsaFile() { return toolFile("pem-dsa", kKeygen + "-N '' -m PEM -t dsa"); }
Bytes plainPkcs1File() { return toolFile("pem-rsa", kKeygen + "-N '' -m PEM -t rsa -b 2048"); }

// Encrypts DER as OpenSSL's legacy PEM encryption does (AES-128-CBC, MD5 key derivation).
std::string legacyEncrypt(const std::string& label, ByteView der, const std::string& pass) {
  // A fixed IV. Only its first 8 bytes salt the key derivation, while all 16 serve as the CBC IV.
  Bytes iv = *hex::decode("00112233445566778899aabbccddeeff");
  // The key is MD5(passphrase || 8 IV bytes). One MD5 output is 16 bytes, exactly an AES-128 key,
  // so a single hash round is enough.
  crypto::Hash md5(crypto::HashAlg::Md5);
  md5.update(asBytes(pass)).update(ByteView(iv).first(8));
  Bytes key = md5.finish();
  Bytes data(der.begin(), der.end());
  // PKCS#7 padding always adds 1 to 16 bytes. The 14-byte "not DER at all" gets 2 bytes of value
  // 2, while a body that is already a multiple of 16 gets a whole block of value 16.
  size_t pad = 16 - data.size() % 16;
  data.insert(data.end(), pad, uint8_t(pad));
  // The data is encrypted in place, so from here on data holds ciphertext, not DER.
  EXPECT_TRUE(crypto::cbcEncrypt(crypto::CbcCipher::Aes128, key, iv, data));
  return pem(label, data, {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + hex::encode(iv)}});
}

}  // namespace

TEST(LegacyPemFaults, HeaderAndBodyEdits) {
  PemBlock tool = blockOf(legacyRsaFile());
  // The DEK-Info value is "AES-128-CBC," followed by the hex IV. substr(12) skips the 11-character
  // cipher name and the comma.
  std::string iv = tool.header("DEK-Info")->substr(12);
  // Errors in setting up decryption (headers, IV, block length, padding) come wrapped in this
  // prefix. A well-padded result that does not parse is reported unwrapped as a wrong password.
  const std::string wrap = "ssh: cannot decode encrypted private keys: ";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<void(Bytes&)> editBody;
    std::string withPassphrase;
    // A Proc-Type header alone is enough for the first parse to ask for a passphrase, even with no
    // DEK-Info. Only the header-less case expects it not to.
    bool asksPassphrase = true;
  } cases[] = {
      {"DEK-Info without comma", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC"}}, {},
       wrap + "x509: malformed DEK-Info header"},
      {"unknown cipher", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-512-CBC," + iv}}, {},
       wrap + "x509: unknown encryption mode"},
      {"IV not hex", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,G" + iv.substr(1)}},
       {}, wrap + "hex: invalid byte: U+0047 'G'"},
      {"IV of odd length", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv + "0"}},
       {}, wrap + "hex: odd length hex string"},
      {"IV of 8 bytes for AES",
       {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv.substr(16)}}, {},
       wrap + "x509: incorrect IV size"},
      {"body not whole blocks", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv}},
       [](Bytes& b) { b.push_back(0); },
       wrap + "x509: encrypted PEM data is not a multiple of the block size"},
      {"empty body", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv}},
       [](Bytes& b) { b.clear(); }, wrap + "x509: invalid padding"},
      {"Proc-Type without DEK-Info", {{"Proc-Type", "4,ENCRYPTED"}}, {}, "ssh: not an encrypted key"},
      {"no headers", {}, {}, "ssh: not an encrypted key", false},
      {"last block altered", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv}},
       [](Bytes& b) { b[b.size() - 17] ^= 0x55; }, "x509: decryption password incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the tool's ciphertext. b[size-17] is the last byte of
    // the next-to-last block; in CBC, flipping it flips the final plaintext byte, which is the
    // padding length.
    Bytes body(tool.body.begin(), tool.body.end());
    if (c.editBody) c.editBody(body);
    // The label is always "RSA PRIVATE KEY", so only the headers and the body vary between cases.
    std::string file = pem("RSA PRIVATE KEY", body, c.headers);
    auto first = parsePrivateKey(asBytes(file));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().is(ErrorKind::PassphraseMissing), c.asksPassphrase)
        << first.error().text();
    auto second = parsePrivateKeyWithPassphrase(asBytes(file), asBytes(kPass));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), c.withPassphrase);
  }
}

// Legacy decryption does not depend on the label. Once the bytes decrypt, the label chooses the
// parser, and its verdict is reported.
TEST(LegacyPemFaults, WhatDecryptsIsParsedByLabel) {
  Bytes pkcs1 = bodyOf(plainPkcs1File());
  // A PKCS#8 body encrypted the legacy way decrypts, then its label is refused.
  auto pkcs8 = parsePrivateKeyWithPassphrase(asBytes(legacyEncrypt("PRIVATE KEY", pkcs1, kPass)),
                                             asBytes(kPass));
  ASSERT_FALSE(pkcs8);
  EXPECT_EQ(pkcs8.error().text(), "ssh: unsupported key type \"PRIVATE KEY\"");
  // Correct padding around bytes that are no key structure: taken for a wrong passphrase.
  auto junk = parsePrivateKeyWithPassphrase(
      asBytes(legacyEncrypt("RSA PRIVATE KEY", asBytes("not DER at all"), kPass)), asBytes(kPass));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "x509: decryption password incorrect");
  // The same bytes unencrypted report the structural fault itself.
  auto plainJunk = parsePrivateKey(asBytes(pem("RSA PRIVATE KEY", asBytes("not DER at all"))));
  ASSERT_FALSE(plainJunk);
  // 0x6e is the first byte of the text, found where a PKCS#1 SEQUENCE tag must be.
  EXPECT_EQ(plainJunk.error().text(),
            "x509: malformed PKCS#1 private key: asn1: unexpected tag 0x6e, expected SEQUENCE");
  // And the legacy path round-trips a real key.
  auto good = parsePrivateKeyWithPassphrase(asBytes(legacyEncrypt("RSA PRIVATE KEY", pkcs1, kPass)),
                                            asBytes(kPass));
  // A correct body with correct padding must load, which shows legacyEncrypt matches what the
  // parser decrypts.
  EXPECT_TRUE(good) << good.error().text();
}

// Each case edits the DER body of an unencrypted PEM key and parses it under the given label. The
// PKCS#1 version edit writes index 6, the content byte of the version INTEGER after 30 82 LL LL 02
// 01.
TEST(DerKeyFaults, BodyEdits) {
  struct Case {
    const char* name;
    std::function<Bytes()> file;
    const char* label;
    std::function<void(Bytes&)> edit;
    const char* error;
  } cases[] = {
      {"DSA with a byte after the sequence", plainDsaFile, "DSA PRIVATE KEY",
       [](Bytes& b) { b.push_back(0); }, "ssh: garbage after DSA key"},
      {"DSA cut short", plainDsaFile, "DSA PRIVATE KEY", [](Bytes& b) { b.pop_back(); },
       "ssh: failed to parse DSA key: asn1: data truncated"},
      {"DSA sequence of five integers", plainDsaFile, "DSA PRIVATE KEY",
       [](Bytes& b) {
         // Drop the last INTEGER (x, 20 or 21 content bytes) and fix the outer length.
         ASSERT_EQ(b[0], 0x30);
         // 0x82 means two length bytes follow, so the header is 4 bytes and the content length
         // sits in b[2] and b[3].
         ASSERT_EQ(b[1], 0x82);
         // x is an INTEGER with 20 content bytes (22 bytes with tag and length), or 21 when a
         // leading zero keeps it positive (23 bytes). A tag 22 bytes from the end followed by
         // length 20 picks the shorter form.
         size_t xLen = b[b.size() - 22] == 0x02 && b[b.size() - 21] == 20 ? 22 : 23;
         ASSERT_EQ(b[b.size() - xLen], 0x02);
         b.resize(b.size() - xLen);
         // After the last INTEGER is cut, the outer length is rewritten as everything after the
         // 4-byte header, big-endian.
         size_t len = b.size() - 4;
         b[2] = uint8_t(len >> 8);
         b[3] = uint8_t(len);
       },
       "ssh: failed to parse DSA key: asn1: data truncated: missing INTEGER"},
      {"PKCS#1 with a byte after the sequence", plainPkcs1File, "RSA PRIVATE KEY",
       [](Bytes& b) { b.push_back(0); }, "x509: malformed PKCS#1 private key: asn1: trailing data"},
      {"PKCS#1 version 1", plainPkcs1File, "RSA PRIVATE KEY",
       [](Bytes& b) { b[6] = 1; }, "x509: multi-prime RSA keys are not supported"},
      {"PKCS#1 parsed as PKCS#8", plainPkcs1File, "PRIVATE KEY", [](Bytes&) {},
       "x509: malformed PKCS#8 private key: asn1: unexpected INTEGER, expected SEQUENCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = bodyOf(c.file());
    // The edit runs on a copy of the body, and the result is wrapped in PEM again without headers.
    c.edit(body);
    auto r = parsePrivateKey(asBytes(pem(c.label, body)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}
