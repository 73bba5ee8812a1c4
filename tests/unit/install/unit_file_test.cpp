/*
 * Fixes the exact text of the generated systemd unit and the quoting of the executable path for
 * its ExecStart line. render_unit receives a command that is already quoted, so its tests supply
 * the quotes themselves. quote_exec_start is covered by two tables, one of accepted paths with
 * their quoted form and one of refused paths with the form shown in the error.
 */
#include "install/unit_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velora {
namespace {

// Compares the whole text, so the order of lines, the blank lines and the final line feed all
// count. The two ids differ so that a swap would show: Group must take the gid, 1001.
TEST(RenderUnit, WritesTheNineteenLines) {
  std::string unit = render_unit("\"/opt/velora/VeloraHelperService\"", OwnerIdentity{1000, 1001});
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Velora Helper starts the Velora Core with the privileges TUN mode needs.\n"
            "After=nftables.service iptables.service\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/velora/VeloraHelperService\"\n"
            "Group=1001\n"
            "Environment=ZORV_HELPER_OWNER_UID=1000\n"
            "Environment=ZORV_HELPER_OWNER_GID=1001\n"
            "RuntimeDirectory=zorv\n"
            "RuntimeDirectoryMode=0755\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(RenderUnit, WritesLargestIdsInDecimal) {
  // 4294967295 is the largest 32-bit value and would print as -1 if it passed through a signed
  // type. The line feeds in the search strings force a match of the whole line, so extra digits
  // would be noticed.
  std::string unit = render_unit("\"/x/y\"", OwnerIdentity{4294967295u, 4294967294u});
  EXPECT_NE(unit.find("\nGroup=4294967294\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=ZORV_HELPER_OWNER_UID=4294967295\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=ZORV_HELPER_OWNER_GID=4294967294\n"), std::string::npos);
}

struct Quoting {
  const char* name;
  std::string path;
  std::string quoted;
  // GoogleTest calls this to print a parameter; the name is readable where the raw path may hold
  // invalid bytes.
  friend void PrintTo(const Quoting& c, std::ostream* os) { *os << c.name; }
};

class QuoteExecStart : public testing::TestWithParam<Quoting> {};

TEST_P(QuoteExecStart, QuotesThePath) {
  auto quoted = quote_exec_start(GetParam().path);
  // Must be an ASSERT: the next line dereferences the result, which holds no value after an error.
  ASSERT_TRUE(quoted) << quoted.error().message();
  EXPECT_EQ(*quoted, GetParam().quoted);
}

// Percent signs are doubled because systemd expands specifiers: the three in /opt/100%/a%%b become
// six. Dollar signs and valid UTF-8 stay as they are, and other bytes become \x with two lowercase
// digits, so E2 82 before an x gives \xe2\x82x. ED A0 80 would encode a surrogate, which UTF-8
// forbids, while C2 85 is valid and passes. One literal is split after \xFF because the b that
// follows would be read as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Paths, QuoteExecStart,
    testing::Values(
        Quoting{"plain", "/opt/velora/VeloraHelperService", "\"/opt/velora/VeloraHelperService\""},
        Quoting{"blank", "/opt/my velora/VeloraHelperService",
                "\"/opt/my velora/VeloraHelperService\""},
        Quoting{"percent", "/opt/100%/a%%b", "\"/opt/100%%/a%%%%b\""},
        Quoting{"dollar", "/opt/$HOME/${USER}/x", "\"/opt/$HOME/${USER}/x\""},
        Quoting{"non_ascii_utf8", "/opt/v\xC3\xA9lora/\xE2\x82\xAC/\xF0\x9F\x90\x8D",
                "\"/opt/v\xC3\xA9lora/\xE2\x82\xAC/\xF0\x9F\x90\x8D\""},
        Quoting{"invalid_byte", "/opt/a\xFF" "b/x", "\"/opt/a\\xffb/x\""},
        Quoting{"percent_after_invalid_byte", "/opt/\x80%", "\"/opt/\\x80%%\""},
        // A maximal invalid subpart of several bytes keeps every byte.
        Quoting{"truncated_sequence_inside", "/opt/\xE2\x82x", "\"/opt/\\xe2\\x82x\""},
        Quoting{"truncated_sequence_at_end", "/opt/\xF0\x9F\x90", "\"/opt/\\xf0\\x9f\\x90\""},
        Quoting{"surrogate_encoding", "/opt/\xED\xA0\x80", "\"/opt/\\xed\\xa0\\x80\""},
        Quoting{"c1_control_is_utf8_text", "/opt/\xC2\x85", "\"/opt/\xC2\x85\""}),
    [](const testing::TestParamInfo<Quoting>& info) { return std::string(info.param.name); });

// The field shown is the path as the error prints it, with its surrounding double quotes and
// escapes.
struct Refusal {
  const char* name;
  std::string path;
  std::string shown;
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class QuoteExecStartRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(QuoteExecStartRefuses, PathsSystemdCannotRun) {
  auto quoted = quote_exec_start(GetParam().path);
  ASSERT_FALSE(quoted) << *quoted;
  EXPECT_EQ(quoted.error().message(),
            GetParam().shown +
                " contains a control character, a quote or a backslash and cannot be named in a "
                "unit file; install the package into a plain directory");
  // The path is refused for its characters alone, so there is no underlying system error to
  // report.
  EXPECT_EQ(quoted.error().cause(), nullptr);
}

// Control and invalid bytes are shown with uppercase digits here, unlike the lowercase ones in a
// quoted path. 01, 1F and 7F probe the edges of the control range. A single quote is refused but
// shown unescaped. In the last case FF alone would have been accepted; the line feed causes the
// refusal, and both bytes appear as \xFF\x0A.
INSTANTIATE_TEST_SUITE_P(
    Paths, QuoteExecStartRefuses,
    testing::Values(Refusal{"line_feed", "/opt/a\nb/x", "\"/opt/a\\x0Ab/x\""},
                    Refusal{"carriage_return", "/opt/a\rb/x", "\"/opt/a\\x0Db/x\""},
                    Refusal{"tab", "/opt/a\tb/x", "\"/opt/a\\x09b/x\""},
                    Refusal{"first_control", "/opt/\x01/x", "\"/opt/\\x01/x\""},
                    Refusal{"unit_separator", "/opt/\x1F/x", "\"/opt/\\x1F/x\""},
                    Refusal{"delete", "/opt/\x7F/x", "\"/opt/\\x7F/x\""},
                    Refusal{"double_quote", "/opt/a\"b/x", "\"/opt/a\\\"b/x\""},
                    Refusal{"single_quote", "/opt/a'b/x", "\"/opt/a'b/x\""},
                    Refusal{"backslash", "/opt/a\\b/x", "\"/opt/a\\\\b/x\""},
                    Refusal{"control_beside_invalid_byte", "/opt/\xFF\n", "\"/opt/\\xFF\\x0A\""}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
