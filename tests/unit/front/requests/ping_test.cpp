#include "front/requests/ping.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "shared/log_buffer.hpp"
#include "shared/pinned_digest.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

using test::bytes_of;
using test::Headers;
using test::last_log_line;
using test::ReplyBytes;

const Headers TEXT_HEADERS = {{"content-type", "text/plain; charset=utf-8"},
                              {"x-zorv-helper-protocol", "6"}};

class Ping : public testing::Test {
 protected:
  std::string helper() const { return dir.file("VeloraHelperService"); }
  http::Reply ping(std::string digest) const {
    return ping_request_beside(PingParams{std::move(digest)}, helper());
  }
  test::TempDir dir;
};

TEST_F(Ping, MatchingDigestWithTheCorePresentAnswersTheHelperPath) {
  // Any content will do: the ping opens the Core but never hashes it.
  dir.write("ZorvCore", "not the pinned build");
  log_message("before the ping");
  EXPECT_EQ(bytes_of(ping(PINNED_CORE_SHA256)), (ReplyBytes{200, TEXT_HEADERS, helper()}));
  EXPECT_EQ(last_log_line(), "before the ping");
}

TEST_F(Ping, AnyOtherDigestIsAMismatch) {
  dir.write("ZorvCore", "");
  const std::string pinned = PINNED_CORE_SHA256;
  std::string upper = pinned;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  ASSERT_NE(upper, pinned);
  const Headers headers = {{"content-type", "application/json"}, {"x-zorv-helper-protocol", "6"}};
  for (const std::string& digest :
       {upper, std::string(), pinned + "0", pinned.substr(0, 63), " " + pinned,
        pinned.substr(0, 63) + (pinned.back() == '0' ? "1" : "0")}) {
    log_message("before the ping");
    EXPECT_EQ(bytes_of(ping(digest)),
              (ReplyBytes{409, headers,
                          R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"}))
        << digest;
    EXPECT_EQ(last_log_line(), "Helper ping rejected a Core SHA256 mismatch");
  }
  // The real entry point checks the digest before it looks for any file.
  EXPECT_EQ(ping_request(PingParams{upper}).status, 409u);
}

TEST_F(Ping, InstallationProblemsArePlainText) {
  struct Case {
    const char* name;
    Result<std::string> helper_path;
    std::string body;
  };
  const Case cases[] = {
      {"no Core", helper(), "No such file or directory (os error 2)"},
      {"helper without a directory", std::string("VeloraHelperService"),
       "helper executable has no parent directory"},
      {"own path unknown", Error("no /proc/self/exe available. Is /proc mounted?"),
       "no /proc/self/exe available. Is /proc mounted?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Reply reply = ping_request_beside(PingParams{PINNED_CORE_SHA256}, c.helper_path);
    EXPECT_EQ(bytes_of(reply), (ReplyBytes{409, TEXT_HEADERS, c.body}));
    EXPECT_EQ(last_log_line(), "Helper ping failed: " + c.body);
  }
}

TEST_F(Ping, AHelperPathThatIsNotUtf8IsSentLossily) {
  std::string odd = dir.file("bin\xff\xfe");
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  std::string helper = odd + "/VeloraHelperService";
  std::string core = odd + "/ZorvCore";
  std::ofstream(core) << "x";
  http::Reply reply = ping_request_beside(PingParams{PINNED_CORE_SHA256}, helper);
  EXPECT_EQ(bytes_of(reply),
            (ReplyBytes{200, TEXT_HEADERS,
                        dir.path() + "/bin\xef\xbf\xbd\xef\xbf\xbd/VeloraHelperService"}));
}

}  // namespace
}  // namespace velora
