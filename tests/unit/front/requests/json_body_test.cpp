#include "front/requests/json_body.hpp"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(JsonBody, StopParams) {
  struct Case {
    std::string body;
    std::optional<std::string> session_id;
  };
  const std::optional<std::string> refused;
  const Case cases[] = {
      {R"({"sessionId":"abc"})", "abc"},
      {" \r\n\t{ \"sessionId\" : \"abc\" }\n ", "abc"},
      {R"(["abc"])", "abc"},
      {R"({"sessionId":""})", ""},
      {R"({"session\u0049d":"caf\u00e9 \"q\" \\ \/"})", "caf\xc3\xa9 \"q\" \\ /"},
      {R"({"sessionId":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {"", refused},
      {"   ", refused},
      {"{}", refused},
      {"[]", refused},
      {R"({"sessionId":"a","x":"y"})", refused},
      {R"({"x":"y","sessionId":"a"})", refused},
      {R"({"sessionId":"a","sessionId":"a"})", refused},
      {R"({"sessionid":"a"})", refused},
      {R"(["a","b"])", refused},
      {R"({"sessionId":1})", refused},
      {R"({"sessionId":-1.5e3})", refused},
      {R"({"sessionId":true})", refused},
      {R"({"sessionId":null})", refused},
      {R"({"sessionId":["a"]})", refused},
      {R"({"sessionId":{"a":"b"}})", refused},
      {R"([1])", refused},
      {R"([null])", refused},
      {R"([["a"]])", refused},
      {R"("abc")", refused},
      {"null", refused},
      {"17", refused},
      {R"({"sessionId":"a"} x)", refused},
      {R"({"sessionId":"a"}{})", refused},
      {R"({"sessionId":"a"},)", refused},
      {R"({"sessionId":"a",})", refused},
      {R"(["a",])", refused},
      {R"({"sessionId":"a")", refused},
      {R"({'sessionId':'a'})", refused},
      {R"(/**/{"sessionId":"a"})", refused},
      {R"({"sessionId":"a"}//)", refused},
      {"{\"sessionId\":\"\xff\"}", refused},
      {"{\"sessionId\":\"a\nb\"}", refused},
      {R"({"sessionId":"\ud800"})", refused},
      {"\xef\xbb\xbf{\"sessionId\":\"a\"}", refused},
      {std::string(R"({"sessionId":"a"})") + '\0', refused},
  };
  for (const Case& c : cases) {
    auto params = read_stop_params(c.body);
    ASSERT_EQ(params.has_value(), c.session_id.has_value()) << c.body;
    if (params) {
      EXPECT_EQ(params->session_id, *c.session_id) << c.body;
    }
  }
}

TEST(JsonBody, StartParamsInEitherFormAndKeyOrder) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"address":"/tmp/ZorvSocket_1.sock","sessionId":"s1"})", true},
      {R"({"sessionId":"s1","address":"/tmp/ZorvSocket_1.sock"})", true},
      {R"(["/tmp/ZorvSocket_1.sock","s1"])", true},
      {R"({"address":"/tmp/ZorvSocket_1.sock"})", false},
      {R"({"sessionId":"s1"})", false},
      {R"(["/tmp/ZorvSocket_1.sock"])", false},
      {R"(["/tmp/ZorvSocket_1.sock","s1","x"])", false},
      {R"({"address":"/tmp/ZorvSocket_1.sock","sessionId":"s1","address":"x"})", false},
      {R"({"address":"/tmp/ZorvSocket_1.sock","sessionId":7})", false},
  };
  for (const Case& c : cases) {
    auto params = read_start_params(c.body);
    ASSERT_EQ(params.has_value(), c.accepted) << c.body;
    if (params) {
      EXPECT_EQ(params->address, "/tmp/ZorvSocket_1.sock");
      EXPECT_EQ(params->session_id, "s1");
    }
  }
}

// Escapes make the parser hand a string over in several pieces.
TEST(JsonBody, StringsSplitByEscapesArriveWhole) {
  std::string body = R"({"address":")", expected;
  for (int i = 0; i < 1000; ++i) {
    body += "x\\u0041\\n";
    expected += "xA\n";
  }
  body += R"(","sessionId":"s"})";
  auto params = read_start_params(body);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->address, expected);
}

}  // namespace
}  // namespace velora
