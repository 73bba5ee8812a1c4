/*
 * Hashes bytes or a whole host file with OpenSSL's SHA-256 and writes the digest as hex, high
 * nibble first, so that byte 0x0a becomes "0a".
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>

namespace velora::test {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xF];
  }
  return text;
}

std::string file_sha256_hex(const std::string& path) {
  // Binary mode and the stream buffer iterators below keep each byte, whitespace included.
  std::ifstream in(path, std::ios::binary);
  return sha256_hex(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

}  // namespace velora::test
