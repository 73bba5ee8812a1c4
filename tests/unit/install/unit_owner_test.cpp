/*
 * Checks how recorded_owner reads the owner's user id back from the text of a unit file. Each
 * table row gives a complete text and the expected id, or nullopt when none can be read. The first
 * line that starts exactly with the key decides alone, even if its value is unusable.
 */
#include "install/unit_owner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velora {
namespace {

struct OwnerCase {
  const char* name;
  std::string text;
  // nullopt means that no owner could be read; it differs from 0, which is root as a recorded
  // owner.
  std::optional<std::uint32_t> owner;
  friend void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }
};

class RecordedOwner : public testing::TestWithParam<OwnerCase> {};

TEST_P(RecordedOwner, ReadsTheFirstOwnerLine) {
  EXPECT_EQ(recorded_owner(GetParam().text), GetParam().owner);
}

// A std::string rather than a character pointer, so that the table can join it to literals with +.
const std::string LINE = "Environment=ZORV_HELPER_OWNER_UID=";

// 4294967295 still fits 32 bits, while 4294967296 must give nullopt and not wrap to 0, which would
// name root. An owner line with the value x hides a later 1001, but an indented line is no owner
// line, so the search goes on to 1000. After a lone carriage return the key stands in the middle
// of a line and does not count.
INSTANTIATE_TEST_SUITE_P(
    Units, RecordedOwner,
    testing::Values(
        OwnerCase{"empty_file", "", std::nullopt},
        OwnerCase{"no_owner_line", "[Service]\nType=simple\n", std::nullopt},
        OwnerCase{"among_other_lines", "[Service]\n" + LINE + "1000\nGroup=1000\n", 1000},
        OwnerCase{"first_line", LINE + "1000\n", 1000},
        OwnerCase{"last_line_without_line_feed", "[Service]\n" + LINE + "1000", 1000},
        OwnerCase{"crlf_line_ends", "[Service]\r\n" + LINE + "1000\r\nGroup=1\r\n", 1000},
        OwnerCase{"surrounding_white_space", LINE + " \t1000 \n", 1000},
        OwnerCase{"plus_and_leading_zeros", LINE + "+0001000\n", 1000},
        OwnerCase{"largest", LINE + "4294967295\n", 4294967295u},
        OwnerCase{"root_is_a_recorded_owner", LINE + "0\n", 0},
        OwnerCase{"too_large", LINE + "4294967296\n", std::nullopt},
        OwnerCase{"negative", LINE + "-1\n", std::nullopt},
        OwnerCase{"not_a_number", LINE + "owner\n", std::nullopt},
        OwnerCase{"inner_blank", LINE + "1000 1001\n", std::nullopt},
        OwnerCase{"empty_value", LINE + "\n", std::nullopt},
        OwnerCase{"indented", "  " + LINE + "1000\n", std::nullopt},
        OwnerCase{"prefix_inside_line", "#" + LINE + "1000\n", std::nullopt},
        OwnerCase{"other_case", "environment=ZORV_HELPER_OWNER_UID=1000\n", std::nullopt},
        OwnerCase{"group_line_is_not_owner", "Environment=ZORV_HELPER_OWNER_GID=1000\n",
                  std::nullopt},
        OwnerCase{"first_of_two_owner_lines", LINE + "1000\n" + LINE + "1001\n", 1000},
        OwnerCase{"unusable_first_line_hides_later_ones", LINE + "x\n" + LINE + "1001\n",
                  std::nullopt},
        OwnerCase{"indented_line_skipped_for_later_one", " " + LINE + "1001\n" + LINE + "1000\n",
                  1000},
        // A lone carriage return does not end a line.
        OwnerCase{"bare_carriage_return", "[Service]\r" + LINE + "1000\n", std::nullopt}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora
