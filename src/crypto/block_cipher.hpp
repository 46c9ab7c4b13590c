// Block ciphers in CBC mode for opening encrypted private key files: DES, triple DES (EDE,
// three keys) and AES with 128-, 192- and 256-bit keys. Whole blocks only: padding is the
// caller's business, since each file format has its own rule. (AES-CTR lives in cipher.hpp.)
#pragma once

#include <cstddef>
#include <span>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace vx::crypto {

enum class CbcCipher { Des, TripleDes, Aes128, Aes192, Aes256 };

size_t keySize(CbcCipher c);    // 8, 24, 16, 24, 32
size_t blockSize(CbcCipher c);  // 8 for DES and triple DES, 16 for AES

// Decrypts or encrypts data in place. Fails when the key or IV size does not fit the cipher
// or the data is not a whole number of blocks. A weak DES key is used as it is.
Result<void> cbcDecrypt(CbcCipher c, ByteView key, ByteView iv, std::span<uint8_t> data);
Result<void> cbcEncrypt(CbcCipher c, ByteView key, ByteView iv, std::span<uint8_t> data);

}  // namespace vx::crypto
