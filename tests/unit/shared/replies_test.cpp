/*
 * Compares whole replies, meaning status, headers and exact body text, for the JSON records the
 * service sends. Replies are built by json_response or error_response and turned into plain values
 * by bytes_of. Comparing text rather than parsed JSON also fixes the key order, the escapes and
 * the absence of optional keys.
 */
#include "shared/replies.hpp"

#include <gtest/gtest.h>

#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

using test::bytes_of;
using test::JSON_HEADERS;
using test::ReplyBytes;

TEST(JsonResponse, ErrorWithoutDetailsHasNoDetailsKey) {
  EXPECT_EQ(bytes_of(error_response("notFound", "Helper endpoint not found", 404)),
            (ReplyBytes{404, JSON_HEADERS,
                        R"({"code":"notFound","message":"Helper endpoint not found"})"}));
}

TEST(JsonResponse, ErrorDetailsCarryTheOsErrorAsASignedInteger) {
  struct Case {
    std::int32_t os_error;
    const char* tail;
  };
  for (const Case& c :
       {Case{13, R"(,"details":{"osError":13}})"}, Case{-5, R"(,"details":{"osError":-5}})"},
        Case{0, R"(,"details":{"osError":0}})"},
        Case{INT32_MIN, R"(,"details":{"osError":-2147483648}})"}}) {
    http::Reply reply =
        json_response(ErrorResponse{"processLaunchFailed", "Permission denied (os error 13)",
                                    ErrorDetails{c.os_error}},
                      500);
    // The raw string needs the delimiter j because the message ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(
        bytes_of(reply),
        (ReplyBytes{
            500, JSON_HEADERS,
            std::string(
                R"j({"code":"processLaunchFailed","message":"Permission denied (os error 13)")j") +
                c.tail}));
  }
}

TEST(JsonResponse, StartAndStopRecordsInDeclarationOrder) {
  // The largest 32-bit pid must come out unsigned; as a signed number it would read -1.
  EXPECT_EQ(
      bytes_of(json_response(StartResponse{"0123456789abcdef0123456789abcdef", 4294967295u}, 200)),
      (ReplyBytes{200, JSON_HEADERS,
                  R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":4294967295})"}));
  // An empty optional drops the reason key altogether instead of writing null.
  EXPECT_EQ(bytes_of(json_response(StopResponse{"s", true, std::nullopt}, 200)),
            (ReplyBytes{200, JSON_HEADERS, R"({"sessionId":"s","stopped":true})"}));
  EXPECT_EQ(bytes_of(json_response(StopResponse{"s", false, "no Core is running"}, 409)),
            (ReplyBytes{409, JSON_HEADERS,
                        R"({"sessionId":"s","stopped":false,"reason":"no Core is running"})"}));
}

TEST(JsonResponse, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x0e\x1f", 5), R"("\u0000\u0001\u000b\u000e\u001f")"},
      {"\x1a\x1b", R"("\u001a\u001b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"Gr\xc3\xbc\xc3\x9f \xe2\x86\x92 \xf0\x9f\x98\x80",
       "\"Gr\xc3\xbc\xc3\x9f \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {"\" \\ \n \x01", R"("\" \\ \n \u0001")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_response("internalError", c.text, 500).body,
              R"({"code":"internalError","message":)" + c.json + "}")
        << testing::PrintToString(c.text);
  }
}

// Longer than the initial buffer and than one serializer chunk.
TEST(JsonResponse, LongMessagesAreWrittenWhole) {
  std::string text, json;
  // Each round adds 6 bytes of text and 12 of JSON, so 3000 bytes grow to 6000 inside the quotes.
  for (int i = 0; i < 500; ++i) {
    text += "line\n\x02";
    json += "line\\n\\u0002";
  }
  EXPECT_EQ(error_response("coreStopFailed", text, 500).body,
            R"({"code":"coreStopFailed","message":")" + json + "\"}");
}

}  // namespace
}  // namespace velora
