#include "front/requests/body_admission.hpp"

#include <gtest/gtest.h>

namespace velora {
namespace {

using Outcome = std::variant<std::size_t, RefusalKind>;
constexpr auto MISSING = RefusalKind::MissingLength;
constexpr auto TOO_LARGE = RefusalKind::BodyTooLarge;
constexpr auto WRONG_TYPE = RefusalKind::WrongContentType;

http::RequestHead post(std::vector<std::string> lengths,
                       std::optional<std::string> type = std::nullopt) {
  return http::RequestHead{"POST",       "/start",           std::nullopt,
                           std::nullopt, std::move(lengths), std::move(type)};
}

std::string describe(const Outcome& outcome) {
  if (const auto* length = std::get_if<std::size_t>(&outcome))
    return "length " + std::to_string(*length);
  return "refusal " + std::to_string(static_cast<int>(std::get<RefusalKind>(outcome)));
}

TEST(BodyAdmission, ContentLength) {
  struct Case {
    std::vector<std::string> lengths;
    Outcome outcome;
  };
  const Case cases[] = {
      {{}, MISSING},
      {{""}, MISSING},
      {{"abc"}, MISSING},
      {{"-1"}, MISSING},
      {{"+5"}, MISSING},
      {{" 5"}, MISSING},
      {{"5 "}, MISSING},
      {{"0x10"}, MISSING},
      {{"5", "6"}, MISSING},
      // A list is as many copies, which must agree as fields do.
      {{"5, 6"}, MISSING},
      {{"5, 5", "6"}, MISSING},
      {{"5,,5"}, MISSING},
      {{"5,"}, MISSING},
      {{",5"}, MISSING},
      {{" 5, 5"}, MISSING},
      {{"4096, 4097"}, MISSING},
      {{"5", ""}, MISSING},
      {{"4097", "4096"}, MISSING},
      {{"0"}, std::size_t{0}},
      {{"17"}, std::size_t{17}},
      {{"17", "17"}, std::size_t{17}},
      {{"017", "17"}, std::size_t{17}},
      {{"17, 17"}, std::size_t{17}},
      {{"17,17"}, std::size_t{17}},
      {{"17 ,\t017", "17"}, std::size_t{17}},
      {{"4097, 4097"}, TOO_LARGE},
      {{"4096"}, std::size_t{4096}},
      {{"00000000000000000000004096"}, std::size_t{4096}},
      {{"4097"}, TOO_LARGE},
      {{"10000"}, TOO_LARGE},
      {{"99999999999999999999999999"}, TOO_LARGE},
      {{"18446744073709551617"}, TOO_LARGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(admit_json_body(post(c.lengths))), describe(c.outcome))
        << testing::PrintToString(c.lengths);
  }
}

TEST(BodyAdmission, ContentTypeIsJsonWhateverItsCaseAndParameters) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json ; a=b ;\tc=\"x;y \\\" z\"", true},
      {"application/json;", true},
      {"application/json;;a=b", true},
      {" application/json ", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"application/*", false},
      {"*/*", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"", false},
      {"application /json", false},
      {"application/json x", false},
      {"application/json, text/plain", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json\x01", false},
  };
  for (const Case& c : cases) {
    Outcome expected = c.accepted ? Outcome(std::size_t{2}) : Outcome(WRONG_TYPE);
    EXPECT_EQ(describe(admit_json_body(post({"2"}, c.type))), describe(expected))
        << testing::PrintToString(c.type);
  }
}

TEST(BodyAdmission, LengthIsJudgedBeforeType) {
  EXPECT_EQ(describe(admit_json_body(post({}, "text/plain"))), describe(MISSING));
  EXPECT_EQ(describe(admit_json_body(post({"4097"}, "text/plain"))), describe(TOO_LARGE));
}

}  // namespace
}  // namespace velora
