// The lines on their way to the journal: a journal that does not take them
// holds up only the sending thread; what does not fit meanwhile is counted,
// and the count goes out ahead of the next line that does.
#include "monitor/system/journal_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A journal the test opens and closes: while closed every send waits, as a
// blocking send to a full socket does; `failing` makes sends fail at once.
struct FakeJournal {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  bool failing = false;
  std::size_t waiting = 0;  // sends held up right now
  std::vector<std::string> received;
};

FakeJournal* journal = nullptr;

bool fake_send(const LogLine& line) {
  std::unique_lock lock(journal->mutex);
  ++journal->waiting;
  journal->changed.notify_all();
  journal->changed.wait(lock, [] { return journal->open; });
  --journal->waiting;
  if (journal->failing) return false;
  journal->received.push_back(std::string(line.text) + " @" +
                              std::to_string(static_cast<int>(line.priority)));
  journal->changed.notify_all();
  return true;
}

class JournalQueueConcurrency : public testing::Test {
 protected:
  void SetUp() override {
    journal = &fake;
    sender = std::thread([this] { queue.run(); });
  }
  void TearDown() override {
    set_open(true);
    queue.close();
    sender.join();
    journal = nullptr;
  }

  void set_open(bool open) {
    std::lock_guard lock(fake.mutex);
    fake.open = open;
    fake.changed.notify_all();
  }
  // Until `condition` holds on the fake journal, or 10 s.
  template <class Condition>
  bool until(Condition condition) {
    std::unique_lock lock(fake.mutex);
    return fake.changed.wait_for(lock, 10s, [&] { return condition(fake); });
  }
  void offer(const std::string& text, LogPriority priority = LogPriority::Info) {
    queue.offer(LogLine{text, LogSource::Helper, priority, 0});
  }

  FakeJournal fake;
  JournalQueue queue{&fake_send, 4, 1024};
  std::thread sender;
};

TEST_F(JournalQueueConcurrency, AStalledJournalCostsOfferingNothingAndTheDroppedAreCountedAheadOfTheNext) {
  set_open(false);
  offer("first");
  // The sending thread holds "first"; four more fill the queue.
  ASSERT_TRUE(until([](FakeJournal& j) { return j.waiting == 1; }));
  for (int i = 0; i < 4; ++i) offer("queued " + std::to_string(i));
  const auto before = Clock::now();
  for (int i = 0; i < 1000; ++i) offer("dropped");
  EXPECT_LT(Clock::now() - before, 5s) << "offering waited for the journal";
  EXPECT_FALSE(queue.flush(Clock::now() + 10ms)) << "a stalled journal reads as flushed";

  set_open(true);
  ASSERT_TRUE(queue.flush(Clock::now() + 10s));
  offer("after", LogPriority::Error);
  ASSERT_TRUE(queue.flush(Clock::now() + 10s));
  EXPECT_EQ(fake.received,
            (std::vector<std::string>{
                "first @6", "queued 0 @6", "queued 1 @6", "queued 2 @6", "queued 3 @6",
                "1000 log lines were not sent to the journal @4", "after @3"}));
}

TEST_F(JournalQueueConcurrency, TheQueueIsBoundedByBytesTooAndFailedSendsAreCounted) {
  set_open(false);
  offer("held");
  ASSERT_TRUE(until([](FakeJournal& j) { return j.waiting == 1; }));
  offer(std::string(1000, 'a'));
  offer(std::string(100, 'b'));  // past the 1024 bytes
  offer("c");
  {
    std::lock_guard lock(fake.mutex);
    fake.failing = true;
  }
  set_open(true);
  ASSERT_TRUE(queue.flush(Clock::now() + 10s));
  {
    std::lock_guard lock(fake.mutex);
    fake.failing = false;
  }
  offer("back");
  ASSERT_TRUE(queue.flush(Clock::now() + 10s));
  // "held", the long line and "c" failed, the "b" line did not fit.
  EXPECT_EQ(fake.received,
            (std::vector<std::string>{"4 log lines were not sent to the journal @4", "back @6"}));
}

TEST_F(JournalQueueConcurrency, AnIdleQueueIsFlushedAtOnceAndLinesKeepTheirOrder) {
  EXPECT_TRUE(queue.flush(Clock::now()));
  for (int i = 0; i < 3; ++i) offer(std::to_string(i));
  ASSERT_TRUE(queue.flush(Clock::now() + 10s));
  EXPECT_EQ(fake.received, (std::vector<std::string>{"0 @6", "1 @6", "2 @6"}));
}

}  // namespace
}  // namespace velora
