#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velora {
namespace {

using namespace std::string_literals;

const std::string FFFD = "\xEF\xBF\xBD";

// The report for bytes, or "" when they are valid UTF-8.
std::string fault_text(const std::string& bytes) {
  auto fault = find_utf8_fault(bytes);
  return fault ? utf8_error(*fault).message() : "";
}

TEST(Utf8Fault, WellFormedTextHasNone) {
  for (const std::string& text :
       {""s, "1000"s, "h\xC3\xA9llo"s, "\xE2\x82\xAC"s, "\xF0\x9F\x98\x80"s,
        "\xED\x9F\xBF"s /* U+D7FF, the last before the surrogates */,
        "\xEE\x80\x80"s /* U+E000, the first after them */, "\xF4\x8F\xBF\xBF"s /* U+10FFFF */,
        "nul\0inside"s}) {
    EXPECT_EQ(fault_text(text), "") << testing::PrintToString(text);
    EXPECT_EQ(lossy_utf8(text), text);
  }
}

struct FaultCase {
  std::string bytes;
  std::string report;
};

TEST(Utf8Fault, NamesTheMaximalInvalidSubpartAndWhereItStarts) {
  const FaultCase cases[] = {
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC3\xA9\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      // A prefix of a four-byte sequence cut short by an ASCII byte.
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F(", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xE2(\xA1", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Bytes that can never be the second of their sequence, at the end too.
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xF5", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      // The first fault is reported even when a later one is incomplete.
      {"\x80\xE2\x82", "invalid utf-8 sequence of 1 bytes from index 0"},
      // Ending inside a sequence that could still be completed.
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xE2\x82\xAC\xE2", "incomplete utf-8 byte sequence from index 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_text(c.bytes), c.report) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Fault, CarriesTheValidPrefixAndTheSubpartLength) {
  auto invalid = find_utf8_fault("ok\xF0\x9F\x98!");
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->valid_up_to, 2u);
  EXPECT_EQ(invalid->length, 3u);

  auto incomplete = find_utf8_fault("ok\xF0\x9F\x98");
  ASSERT_TRUE(incomplete.has_value());
  EXPECT_EQ(incomplete->valid_up_to, 2u);
  EXPECT_EQ(incomplete->length, std::nullopt);
  EXPECT_FALSE(is_valid_utf8("ok\xF0\x9F\x98"));
  EXPECT_TRUE(is_valid_utf8("ok\xF0\x9F\x98\x80"));
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"\xF0\x9F\x98x", FFFD + "x"},
      {"\xE0\x80", FFFD + FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"\xC0\xAF", FFFD + FFFD},
      {"\xF5\xFF", FFFD + FFFD},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"a\xF0\x9F\x98", "a" + FFFD},
      {"in\xFFstall", "in" + FFFD + "stall"},
      // The worked example of the Unicode standard's substitution practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + FFFD + FFFD + FFFD + "b" + FFFD + "c" + FFFD + FFFD + "d"},
      // Valid sequences around the faults pass through as they are.
      {"\xC3\xA9\xC3\xE2\x82\xAC", "\xC3\xA9" + FFFD + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(LossyUtf8Prefix, StopsBetweenTwoCharactersOrReplacements) {
  const struct {
    std::string bytes;
    std::size_t limit;
    std::string text;
    std::size_t consumed;
  } cases[] = {
      {"abc", 3, "abc", 3},
      {"abcd", 3, "abc", 3},
      {"", 0, "", 0},
      {"abc", 0, "", 0},
      // A character that does not fit whole is left out whole.
      {"a\xE2\x82\xAC", 3, "a", 1},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC", 4},
      {"\xF0\x9F\x98\x80!", 3, "", 0},
      // A replacement costs three bytes of the limit, however many it stands for.
      {"\xFF\xFF", 5, FFFD, 1},
      {"\xFF\xFF", 6, FFFD + FFFD, 2},
      {"\xF0\x9F\x98x", 3, FFFD, 3},
      {"\xF0\x9F\x98x", 2, "", 0},
      {"x\xED\xA0\x80", 7, "x" + FFFD + FFFD, 3},
  };
  for (const auto& c : cases) {
    LossyPrefix prefix = lossy_utf8_prefix(c.bytes, c.limit);
    EXPECT_EQ(prefix.text, c.text) << testing::PrintToString(c.bytes) << " in " << c.limit;
    EXPECT_EQ(prefix.consumed, c.consumed) << testing::PrintToString(c.bytes) << " in " << c.limit;
  }
}

TEST(QuotedEscaped, QuotesAndEscapesEveryByteOutsidePrintableAscii) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"1000", R"("1000")"},
      {" ~", R"(" ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\xFF"
       "1",
       R"("\xFF1")"},
      {"\n\t\x7F\x1F", R"("\x0A\x09\x7F\x1F")"},
      {"\xC3\xA9", R"("\xC3\xA9")"},
      {"\0"s, R"("\x00")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_escaped(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

TEST(TrimUnicodeWhitespace, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" 1000\n", "1000"},
      {"\t\v\f\r1000\r\n", "1000"},
      {"1 000", "1 000"},
      {"  a \t b  ", "a \t b"},
      {"\xC2\x85"
       "x"
       "\xC2\xA0",
       "x"},  // U+0085, U+00A0
      {"\xE1\x9A\x80"
       "x"
       "\xE3\x80\x80",
       "x"},  // U+1680, U+3000
      {"\xE2\x80\x80"
       "x"
       "\xE2\x80\x8A",
       "x"},  // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F",
       "x"},  // U+2028/9, U+202F, U+205F
      // Not White_Space: zero-width space, byte order mark, Mongolian vowel separator.
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},
      {"x"
       "\xEF\xBB\xBF",
       "x"
       "\xEF\xBB\xBF"},
      {"\xE1\xA0\x8E"
       "x",
       "\xE1\xA0\x8E"
       "x"},
      {"\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(TrimUnicodeWhitespace, TreatsInvalidBytesAsTextAndStaysInBounds) {
  // A truncated U+2000 at the end is not white space, and must not be decoded
  // past the end of the input.
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x80"), "\xE2\x80");
  EXPECT_EQ(trim_unicode_whitespace("\xFF 1 \xF0"), "\xFF 1 \xF0");
  EXPECT_EQ(trim_unicode_whitespace("\xE2"), "\xE2");

  // The view must end where the text ends: trim a slice of a longer buffer
  // whose next byte would complete the sequence.
  std::string buffer = " 1\xE2\x80\x80";
  std::string_view slice(buffer.data(), buffer.size() - 1);
  EXPECT_EQ(trim_unicode_whitespace(slice), "1\xE2\x80");
}

}  // namespace
}  // namespace velora
