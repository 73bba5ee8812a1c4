#include "front/requests/ping_query.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace velora {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs decoded_pairs(std::string_view input) {
  Pairs pairs;
  for_each_form_pair(input, [&](std::string_view name, std::string_view value) {
    pairs.emplace_back(form_decode(name), form_decode(value));
  });
  return pairs;
}

TEST(FormUrlencoded, SplitsAndDecodesLikeBrowsers) {
  struct Case {
    std::string input;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=1", {{"", "1"}}},
      {"=", {{"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%2B%20%2b", {{"a", "+ +"}}},
      {"%61=%41%4a%4A", {{"a", "AJJ"}}},
      {"a=%26%3D", {{"a", "&="}}},
      {"a=%", {{"a", "%"}}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%zz%4g", {{"a", "%zz%4g"}}},
      {"a=%%41", {{"a", "%A"}}},
      {"a=100%", {{"a", "100%"}}},
      {"a=[]{}|^\"`\\", {{"a", "[]{}|^\"`\\"}}},
      {"a=caf\xc3\xa9", {{"a", "caf\xc3\xa9"}}},
      {"a=%C3%A9", {{"a", "\xc3\xa9"}}},
      {"a=%FF", {{"a", "\xef\xbf\xbd"}}},
      {"a=\xff", {{"a", "\xef\xbf\xbd"}}},
      {"a=%00", {{"a", std::string(1, '\0')}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded_pairs(c.input), c.pairs) << testing::PrintToString(c.input);
  }
}

TEST(PingQuery, ExactlyOneCoreSha256AndNothingElse) {
  struct Case {
    std::string query;
    std::optional<std::string> digest;
  };
  const std::optional<std::string> refused;
  const Case cases[] = {
      {"coreSha256=abc", "abc"},
      {"coreSha256=", ""},
      {"coreSha256", ""},
      {"&coreSha256=abc&", "abc"},
      {"core%53ha256=abc", "abc"},
      {"coreSha256=a+b%2Bc", "a b+c"},
      {"coreSha256=%GG", "%GG"},
      {"", refused},
      {"&", refused},
      {"coreSha256=a&coreSha256=a", refused},
      {"coreSha256=a&coreSha256", refused},
      {"coreSha256=a&x=1", refused},
      {"x=1&coreSha256=a", refused},
      {"coreSha256=a&=", refused},
      {"coreSha256=a&x", refused},
      {"CORESHA256=a", refused},
      {"coresha256=a", refused},
      {"coreSha256+=a", refused},
      {"x=1", refused},
  };
  for (const Case& c : cases) {
    auto params = read_ping_query(c.query);
    ASSERT_EQ(params.has_value(), c.digest.has_value()) << testing::PrintToString(c.query);
    if (params) {
      EXPECT_EQ(params->core_sha256, *c.digest) << c.query;
    }
  }
}

}  // namespace
}  // namespace velora
