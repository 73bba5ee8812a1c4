/*
 * Pins down how an Error grows by context, what each link of its chain carries, and how
 * error_report() lays the chain out as text. The layout cases go through chain_of(), which wraps
 * messages from the inside out, and compare the whole report byte for byte. The remaining tests
 * cover errors made from errno values and show that wrapping a copy does not disturb the original.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace velora {
namespace {

// Builds the chain from the innermost message outwards, so that the list
// reads outermost first like the report.
Error chain_of(const std::vector<std::string>& outermost_first) {
  // The list must not be empty, since back() needs an element. For {"install", "write unit",
  // "last"} this starts with "last", then wraps it in "write unit" and finally in "install".
  Error error(outermost_first.back());
  for (auto it = outermost_first.rbegin() + 1; it != outermost_first.rend(); ++it) {
    error = std::move(error).context(*it);
  }
  return error;
}

struct ReportCase {
  const char* name;
  std::vector<std::string> chain;
  std::string report;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReportCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, MatchesTheReportLayout) {
  EXPECT_EQ(error_report(chain_of(GetParam().chain)), GetParam().report);
}

// A single cause has no number and its lines start at column 4. With several, the index is
// right-aligned to five columns and followed by ": ", so text starts at column 7 for both "    9:
// " and "   10: ", and continuation lines are indented by seven. The lambda turns each name into
// part of the test's name, so names must be unique and hold only characters GoogleTest accepts
// there.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ErrorReport,
    testing::Values(
        ReportCase{"NoCause",
                   {"helper accepts at most one command"},
                   "Error: helper accepts at most one command\n"},
        ReportCase{"OneCauseIsIndentedByFour",
                   {"ZORV_HELPER_OWNER_UID is not set", "environment variable not found"},
                   "Error: ZORV_HELPER_OWNER_UID is not set\n"
                   "\n"
                   "Caused by:\n"
                   "    environment variable not found\n"},
        ReportCase{"SeveralCausesAreNumberedFromZero",
                   {"ZORV_HELPER_OWNER_UID is not a usable ID", "expected an unsigned ID",
                    "invalid digit found in string"},
                   "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n"
                   "\n"
                   "Caused by:\n"
                   "    0: expected an unsigned ID\n"
                   "    1: invalid digit found in string\n"},
        ReportCase{"SingleCauseLinesContinueAtFour",
                   {"run systemctl", "first line\nsecond line\nthird"},
                   "Error: run systemctl\n"
                   "\n"
                   "Caused by:\n"
                   "    first line\n"
                   "    second line\n"
                   "    third\n"},
        ReportCase{"NumberedCauseLinesContinueAtSeven",
                   {"install", "write unit", "one\ntwo", "last"},
                   "Error: install\n"
                   "\n"
                   "Caused by:\n"
                   "    0: write unit\n"
                   "    1: one\n"
                   "       two\n"
                   "    2: last\n"},
        ReportCase{"EmptyCauseStillHasItsLine",
                   {"outer", ""},
                   "Error: outer\n"
                   "\n"
                   "Caused by:\n"
                   "    \n"},
        ReportCase{"TwoDigitIndexIsRightAligned",
                   {"m", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
                   "Error: m\n"
                   "\n"
                   "Caused by:\n"
                   "    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
                   "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// A plain TEST that does not use the ErrorReport fixture. The parameterized cases register under
// "Layouts/ErrorReport", so the two suites do not clash.
TEST(ErrorReport, OsErrorCauseReadsAsSystemText) {
  Error error = Error::from_errno(ENOENT).context("query the invoking user");
  EXPECT_EQ(error_report(error),
            "Error: query the invoking user\n"
            "\n"
            "Caused by:\n"
            "    No such file or directory (os error 2)\n");
}

TEST(OsErrorText, IsTheSystemDescriptionAndTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  // A number the system has no name for still shows the number.
  std::string unknown = os_error_text(4242);
  // Only the ending is compared, which leaves the wording for an unknown number open.
  EXPECT_TRUE(unknown.ends_with(" (os error 4242)")) << unknown;
}

TEST(Error, OsErrorIsCarriedOnlyByTheOsFailureItself) {
  Error os = Error::from_errno(EACCES);
  EXPECT_EQ(os.message(), "Permission denied (os error 13)");
  EXPECT_EQ(os.os_error(), EACCES);

  Error wrapped = os.context("write /etc/x");
  EXPECT_EQ(wrapped.message(), "write /etc/x");
  // The number stays with the inner error, so code that looks for an errno value has to follow
  // cause() instead of asking the outermost error.
  EXPECT_EQ(wrapped.os_error(), std::nullopt);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->os_error(), EACCES);
}

TEST(Error, LastOsErrorReadsErrnoAtTheCall) {
  // Set directly before the call, because a library call in between could overwrite errno.
  errno = EPERM;
  Error error = Error::last_os_error();
  EXPECT_EQ(error.os_error(), EPERM);
  EXPECT_EQ(error.message(), "Operation not permitted (os error 1)");
}

TEST(Error, ContextOnACopyLeavesTheOriginalAlone) {
  Error inner("inner");
  // Called on an lvalue, so inner must stay usable afterwards; chain_of() moves its error instead.
  Error outer = inner.context("outer");
  EXPECT_EQ(inner.chain(), std::vector<std::string>{"inner"});
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "inner"}));

  // Wrapping twice from the same value gives two independent chains.
  Error other = inner.context("other");
  EXPECT_EQ(other.chain(), (std::vector<std::string>{"other", "inner"}));
  // Checked again after the second wrap, to show that making other did not alter outer.
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
}  // namespace velora
