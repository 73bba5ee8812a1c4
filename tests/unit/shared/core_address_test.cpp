/*
 * Checks two validators, is_valid_core_address and is_valid_session_id, against literal strings: a
 * few accepted values, then a longer table of near misses. Both must match the whole string, so a
 * trailing space, an embedded NUL or a non-ASCII character is refused.
 */
#include "shared/core_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora {
namespace {

TEST(CoreAddress, AcceptsThePrefixOneToTenDigitsAndTheSuffixOnly) {
  // Digits are counted, not limited by a 32-bit value: ten zeros pass, and so does 9999999999.
  for (const char* address :
       {"/tmp/ZorvSocket_1.sock", "/tmp/ZorvSocket_48213.sock", "/tmp/ZorvSocket_0000000000.sock",
        "/tmp/ZorvSocket_9999999999.sock"}) {
    EXPECT_TRUE(is_valid_core_address(address)) << address;
  }
  // The explicit length of 23 keeps the NUL and the suffix behind it. Without it the string would
  // end at the NUL and merely repeat the case that lacks a suffix.
  const std::vector<std::string> refused = {
      "/tmp/ZorvSocket_.sock",         "/tmp/ZorvSocket_12345678901.sock",
      "/tmp/ZorvSocket_12a.sock",      "/tmp/zorvsocket_1.sock",
      "/tmp/ZorvSocket_1.sock/",       "/tmp/ZorvSocket_1.SOCK",
      "/tmp/ZorvSocket_1.sock ",       " /tmp/ZorvSocket_1.sock",
      "/tmp/ZorvSocket_-1.sock",       "/tmp/ZorvSocket_+1.sock",
      "/tmp/ZorvSocket_1 .sock",       "/tmp//ZorvSocket_1.sock",
      "/tmp/../tmp/ZorvSocket_1.sock", "tmp/ZorvSocket_1.sock",
      "/tmp/ZorvSocket_1.sock.sock",   "/tmp/ZorvSocket_1",
      "/tmp/ZorvSocket_\xd9\xa1.sock", std::string("/tmp/ZorvSocket_1\0.sock", 23),
      "/tmp/ZorvSocket_.sock.sock",    ""};
  for (const std::string& address : refused) {
    EXPECT_FALSE(is_valid_core_address(address)) << address;
  }
}

TEST(SessionId, IsExactlyThirtyTwoLowerCaseHexDigits) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_valid_session_id(valid));
  EXPECT_TRUE(is_valid_session_id(std::string(32, 'f')));
  // Several entries are 32 bytes long, so a length check alone would let them through: 30 letters
  // plus one two-byte character make 32 bytes but 31 characters.
  const std::vector<std::string> refused = {"0123456789abcdeF0123456789abcdef",
                                            valid.substr(1),
                                            valid + "0",
                                            "",
                                            std::string(32, 'g'),
                                            std::string(31, 'a') + " ",
                                            std::string(31, 'a') + '\0',
                                            std::string(16, 'a') + "-" + std::string(15, 'a'),
                                            std::string(30, 'a') + "\xc3\xa9"};
  for (const std::string& id : refused) {
    EXPECT_FALSE(is_valid_session_id(id)) << id;
  }
}

}  // namespace
}  // namespace velora
