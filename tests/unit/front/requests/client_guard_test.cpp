#include "front/requests/client_guard.hpp"

#include <gtest/gtest.h>

namespace velora {
namespace {

using std::nullopt;
constexpr auto FORBIDDEN = RefusalKind::ForbiddenClient;
constexpr auto BAD_VALUE = RefusalKind::BadHeaderValue;

struct GuardCase {
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<RefusalKind> refusal;
};

TEST(ClientGuard, HostValues) {
  const GuardCase cases[] = {
      {nullopt, nullopt, nullopt},
      {nullopt, "localhost", nullopt},
      {nullopt, "LOCALHOST:8080", nullopt},
      {nullopt, "127.0.0.1:1", nullopt},
      {nullopt, "127.0.0.1", nullopt},
      {nullopt, "VeloraHelperService", nullopt},
      {nullopt, "veloraHELPERservice:65536", nullopt},  // the port is never examined
      {nullopt, "localhost:", nullopt},
      {nullopt, "user@localhost", nullopt},
      {nullopt, "user:secret@localhost:80", nullopt},
      {nullopt, "%75ser@localhost", nullopt},
      {nullopt, "localhost@example.test", FORBIDDEN},
      {nullopt, "a@b@localhost", FORBIDDEN},
      {nullopt, "", FORBIDDEN},
      {nullopt, "[::1]", FORBIDDEN},
      {nullopt, "[::1]:80", FORBIDDEN},
      {nullopt, "[localhost]", FORBIDDEN},
      {nullopt, "localhost.", FORBIDDEN},
      {nullopt, "example.test", FORBIDDEN},
      {nullopt, "127.0.0.2", FORBIDDEN},
      {nullopt, "0x7f.1", FORBIDDEN},
      {nullopt, "local%68ost", FORBIDDEN},
      {nullopt, "%6Cocalhost", FORBIDDEN},
      {nullopt, "localhost/x", FORBIDDEN},
      {nullopt, "localhost/", FORBIDDEN},
      {nullopt, "localhost?x", FORBIDDEN},
      {nullopt, "localhost#x", FORBIDDEN},
      {nullopt, "localhost:http", FORBIDDEN},
      {nullopt, "localhost:80:80", FORBIDDEN},
      {nullopt, " localhost", FORBIDDEN},
      {nullopt, "localhost\t", FORBIDDEN},
      {nullopt, "local host", FORBIDDEN},
      {nullopt, "localhost\x80", BAD_VALUE},
      {nullopt,
       "l\xc3\xb6"
       "calhost",
       BAD_VALUE},
      {nullopt, "localhost\x7f", BAD_VALUE},
      {nullopt, std::string("localhost\0", 10), BAD_VALUE},
      {nullopt, "localhost\r\n", BAD_VALUE},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(check_client(c.origin, c.host), c.refusal) << testing::PrintToString(c.host);
  }
}

TEST(ClientGuard, AnyOriginIsRefusedButBadBytesComeFirst) {
  const GuardCase cases[] = {
      {"null", "localhost", FORBIDDEN},     {"", nullopt, FORBIDDEN},
      {"", "localhost", FORBIDDEN},         {"http://localhost", "localhost", FORBIDDEN},
      {"null", "example.test", FORBIDDEN},  {"http://\xe2\x98\x83", "localhost", BAD_VALUE},
      {"null", "localhost\xff", BAD_VALUE}, {"\t", nullopt, FORBIDDEN},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(check_client(c.origin, c.host), c.refusal) << testing::PrintToString(c.origin);
  }
}

}  // namespace
}  // namespace velora
