#pragma once

#include <string>
#include <string_view>

namespace velora::test {

// The SHA-256 of these bytes as 64 lower-case hex digits, the form the
// helper pins and the ping compares.
std::string sha256_hex(std::string_view bytes);

// The same of a file of the host; the digest of nothing when it cannot be read.
std::string file_sha256_hex(const std::string& path);

}  // namespace velora::test
