#include <gtest/gtest.h>

#include "support/error.hpp"

TEST(ErrorReport, PlaceholderBuilds) { EXPECT_EQ(velora::error_report(velora::Error("x")), "Error: x\n"); }
