// A start's or stop's reply as the front gets it: the reply itself when a
// record carries it, else the start's or stop's failure reply, saying why,
// under the same request id; never nothing.
#include "monitor/reply_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "channel/records.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"

namespace velora::monitor {
namespace {

Reply json(unsigned status, std::string body) {
  return Reply{status, {{"content-type", "application/json"}}, std::move(body)};
}

// A record that cannot be read fails the test here with the reader's message, then stands as an
// empty record, so the caller's comparison goes on without touching a missing value.
channel::ReplyRecord decoded(const std::string& bytes) {
  auto record = channel::read_reply_record(bytes);
  EXPECT_TRUE(record.ok()) << record.error().message();
  return record.ok() ? *record : channel::ReplyRecord{};
}

TEST(EncodeReply, ARecordThatCarriesTheReplyCarriesItUnchanged) {
  // The largest body a record takes, 65536 bytes; one byte more, as in TOO_LARGE, gives the
  // failure reply instead.
  const std::string body(channel::REPLY_BODY_CAPACITY, 'x');
  EXPECT_EQ(decoded(encode_reply(7, json(200, body), start_task_failed)),
            (channel::ReplyRecord{7, 200, channel::ContentType::Json, body}));
}

struct Unencodable {
  const char* name;
  Reply reply;
  // Builds the failure reply from a reason; it is handed to encode_reply, which calls for it only
  // when the reply cannot be carried.
  Reply (*failure)(const std::string&);
  Reply expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Unencodable& c, std::ostream* out) { *out << c.name; }

class EncodeUnencodable : public ::testing::TestWithParam<Unencodable> {};

TEST_P(EncodeUnencodable, BecomesTheFailureReply) {
  const auto& c = GetParam();
  // The id 42 must survive the switch to the failure reply, or the front could not match the
  // answer to its request.
  EXPECT_EQ(
      decoded(encode_reply(42, c.reply, c.failure)),
      (channel::ReplyRecord{42, c.expected.status, channel::ContentType::Json, c.expected.body}));
}

// 65536 + 1 = 65537 bytes, the figure the expected messages below spell out, so a change of the
// capacity has to change those texts too.
const std::string TOO_LARGE(channel::REPLY_BODY_CAPACITY + 1, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeUnencodable,
    ::testing::Values(
        Unencodable{"start_too_large", json(200, TOO_LARGE), start_task_failed,
                    start_task_failed("reply record: body of 65537 bytes exceeds 65536")},
        Unencodable{"stop_too_large", json(200, TOO_LARGE), stop_task_failed,
                    stop_task_failed("reply record: body of 65537 bytes exceeds 65536")},
        Unencodable{"status_out_of_range", json(600, "{}"), stop_task_failed,
                    stop_task_failed("reply record: status 600 out of range")},
        Unencodable{"not_json", Reply{200, {{"content-type", "text/plain"}}, "ok"},
                    start_task_failed, start_task_failed("a reply that is not JSON")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora::monitor
