#include "front/requests/logs_endpoint.hpp"

#include <gtest/gtest.h>

#include "shared/log_buffer.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

using test::bytes_of;
using test::ReplyBytes;

TEST(GetLogs, PlainTextThatIsNeverCached) {
  // A full buffer of known lines, whatever other tests logged before.
  std::string expected;
  for (std::size_t i = 1; i <= LOG_CAPACITY; ++i) {
    std::string line = i == 2 ? "" : "line " + std::to_string(i) + " \xe2\x86\x92";
    log_message(line);
    if (i > 1) expected += '\n';
    expected += line;
  }
  EXPECT_EQ(
      bytes_of(get_logs()),
      (ReplyBytes{200,
                  {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}},
                  expected}));
}

}  // namespace
}  // namespace velora
