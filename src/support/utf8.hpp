#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velora {

// Where the first invalid sequence of a byte string starts. `length` is the
// maximal invalid subpart (1 to 3 bytes), or empty when the input ends inside
// a sequence that could still have been completed.
struct Utf8Fault {
  std::size_t valid_up_to;
  std::optional<std::size_t> length;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes).has_value(); }

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
Error utf8_error(const Utf8Fault& fault);

// The bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The lossy form of the longest start of `bytes` that fits in `limit` bytes,
// ended between two characters (or replacements), never inside one.
struct LossyPrefix {
  std::string text;
  std::size_t consumed = 0;  // bytes of the input that `text` stands for
};
LossyPrefix lossy_utf8_prefix(std::string_view bytes, std::size_t limit);

// A double-quoted form of raw bytes: \" and \\ escaped, every byte outside
// printable ASCII written as \xNN in upper-case hex.
std::string quoted_escaped(std::string_view bytes);

// The text without leading and trailing Unicode White_Space. Invalid bytes
// count as non-space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velora
