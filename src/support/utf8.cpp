/*
 * Validates, repairs, quotes and trims byte strings that may not be UTF-8. The fault search, the
 * lossy conversion and the trimming all walk the input through step_at, which judges the one
 * sequence at a position and says how far it reaches. Quoting looks at single bytes and needs no
 * decoding.
 */
#include "support/utf8.hpp"

#include <algorithm>

namespace velora {

namespace {

// The well-formed sequence at a position, or its maximal invalid subpart.
struct Step {
  bool valid;
  std::size_t length;  // bytes consumed (valid) or maximal subpart (invalid)
  bool truncated;      // input ended inside a possible sequence
};

// `pos` must lie below s.size(). The lead byte sets how many continuation bytes follow and narrows
// the first one: the raised minimum after E0 and F0 bars overlong forms, the lowered maximum after
// ED bars surrogates and after F4 bars values above U+10FFFF.
Step step_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {true, 1, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) return {false, i, true};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted, since it may start a sequence itself: E2 82 41 gives
    // length 2, and 41 is read next.
    if (b < l || b > h) return {false, i, false};
  }
  return {true, need + 1, false};
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Step step = step_at(bytes, pos);
    if (!step.valid) {
      if (step.truncated) return Utf8Fault{pos, std::nullopt};
      return Utf8Fault{pos, step.length};
    }
    pos += step.length;
  }
  return std::nullopt;
}

Error utf8_error(const Utf8Fault& fault) {
  if (!fault.length) {
    return Error("incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to));
  }
  return Error("invalid utf-8 sequence of " + std::to_string(*fault.length) + " bytes from index " +
               std::to_string(fault.valid_up_to));
}

std::string lossy_utf8(std::string_view bytes) {
  return lossy_utf8_prefix(bytes, std::string_view::npos).text;
}

LossyPrefix lossy_utf8_prefix(std::string_view bytes, std::size_t limit) {
  LossyPrefix prefix;
  // Capped by the input size because lossy_utf8 passes npos as the limit. Replacements can still
  // outgrow this, one bad byte becoming three.
  prefix.text.reserve(std::min(bytes.size(), limit));
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Step step = step_at(bytes, pos);
    std::string_view piece = step.valid ? bytes.substr(pos, step.length) : REPLACEMENT;
    // The text never exceeds the limit, so the subtraction cannot wrap. With limit 4, E2 82 AC FF
    // stops at consumed 3: the replacement needs three bytes and one is left.
    if (piece.size() > limit - prefix.text.size()) break;
    prefix.text.append(piece);
    pos += step.length;
  }
  prefix.consumed = pos;
  return prefix;
}

std::string quoted_escaped(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : bytes) {
    // Where char is signed, bytes from 80 up are negative and would index HEX out of bounds
    // without this cast.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  out += '"';
  return out;
}

namespace {

bool is_white_space(char32_t c) {
  // The Unicode White_Space property.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point at pos and its length. An invalid byte reads as a one-byte
// non-space, so that text which is not UTF-8 is never read past its end.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
  Step step = step_at(s, pos);
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (!step.valid) {
    out = 0xFFFD;
    return 1;
  }
  unsigned char b0 = b(0);
  switch (step.length) {
    case 1:
      out = b0;
      break;
    case 2:
      out = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      // E2 80 83 gives 2 << 12 | 0 << 6 | 3, which is 0x2003.
      out = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      out = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return step.length;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += n;
  }
  // Scan forward, remembering where the last non-space character ended.
  std::size_t end = begin, pos = begin;
  while (pos < text.size()) {
    char32_t c;
    std::size_t n = decode_at(text, pos, c);
    pos += n;
    // Inner spaces stay because a later non-space moves `end` past them: "a b " sets it to 1, then
    // 3.
    if (!is_white_space(c)) end = pos;
  }
  // A view into the caller's bytes, valid only as long as they are.
  return text.substr(begin, end - begin);
}

}  // namespace velora
