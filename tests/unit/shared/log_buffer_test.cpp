#include "shared/log_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

TEST(LogBuffer, KeepsTheNewestHundredInOrder) {
  for (int i = 1; i <= 150; ++i) log_message(std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 51; i <= 150; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(log_entries(), expected);
  std::string body;
  for (int i = 51; i <= 150; ++i) body += std::to_string(i) + (i < 150 ? "\n" : "");
  EXPECT_EQ(log_snapshot(), body);
}

// Readers of an unchanged buffer share one copy; a new line makes the next
// reader take a new one, and the last holder frees it.
TEST(LogBuffer, SharedSnapshotIsOneCopyUntilTheBufferChanges) {
  log_message("before");
  auto first = shared_log_snapshot();
  auto second = shared_log_snapshot();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, log_snapshot());

  log_message("after");
  auto third = shared_log_snapshot();
  EXPECT_NE(third.get(), first.get());
  EXPECT_TRUE(third->ends_with("before\nafter")) << *third;
  EXPECT_TRUE(first->ends_with("before")) << "a snapshot never changes";

  std::weak_ptr<const std::string> watched = third;
  third.reset();
  EXPECT_TRUE(watched.expired()) << "the buffer keeps no copy of its own";
  EXPECT_EQ(*shared_log_snapshot(), log_snapshot());
}

// Whatever the interleaving, the kept entries are the newest hundred, and of
// each writer's lines they are a run that ends with its last one.
TEST(LogBufferConcurrency, EachWritersLinesKeepTheirOrder) {
  constexpr int LINES = 100;
  std::vector<std::thread> writers;
  for (char writer : {'a', 'b'}) {
    writers.emplace_back([writer] {
      for (int i = 0; i < LINES; ++i) log_message(std::string(1, writer) + std::to_string(i));
    });
  }
  for (auto& thread : writers) thread.join();

  auto entries = log_entries();
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  std::vector<int> seen_a, seen_b;
  for (const auto& entry : entries) {
    ASSERT_TRUE(entry.starts_with('a') || entry.starts_with('b')) << entry;
    (entry[0] == 'a' ? seen_a : seen_b).push_back(std::stoi(entry.substr(1)));
  }
  for (const auto* seen : {&seen_a, &seen_b}) {
    for (std::size_t i = 0; i < seen->size(); ++i) {
      EXPECT_EQ((*seen)[i], LINES - static_cast<int>(seen->size()) + static_cast<int>(i));
    }
  }
  EXPECT_TRUE(entries.back() == "a99" || entries.back() == "b99") << entries.back();
}

}  // namespace
}  // namespace velora
