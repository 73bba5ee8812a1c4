#include "front/io_workers.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long threads_of_this_process() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What one context saw: the handlers in the order they ran, the threads
// that ran them, and whether two ever ran at once.
struct ContextLog {
  std::mutex mutex;
  std::vector<int> order;
  std::set<pid_t> threads;  // kernel thread ids: pthread ids are reused at once
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

void post_numbered(boost::asio::io_context& io, ContextLog& log, int number) {
  boost::asio::post(io, [&log, number] {
    if (log.inside.fetch_add(1) != 0) log.overlapped = true;
    {
      std::lock_guard lock(log.mutex);
      log.order.push_back(number);
      log.threads.insert(::gettid());
    }
    log.inside.fetch_sub(1);
  });
}

std::size_t handlers_run(ContextLog& log) {
  std::lock_guard lock(log.mutex);
  return log.order.size();
}

// Work posted from other threads all through several renewals runs once
// each, in the order posted, never two handlers of a context at once, and
// each renewal moves every context to a thread it has not run on before;
// the old threads end.
TEST(IoWorkersConcurrency, RenewalsKeepEveryContextsWorkAndMoveItToFreshThreads) {
  IoWorkers workers;
  ASSERT_TRUE(workers.start(3));
  auto contexts = workers.contexts();
  ASSERT_EQ(contexts.size(), 3u);
  const long threads_with_workers = threads_of_this_process();

  // Each poster posts a batch before the first renewal is asked, goes on
  // all through the renewals, and posts a batch after the last: however the
  // threads are scheduled, a context's work runs on its first thread and on
  // its last. A poster lets at most IN_FLIGHT handlers wait, so that slow
  // renewals do not pile up work, and stops at MOST whatever happens.
  constexpr int BATCH = 500;
  constexpr std::size_t IN_FLIGHT = 1000;
  constexpr int MOST = 1'000'000;
  std::vector<ContextLog> logs(contexts.size());
  std::vector<std::atomic<int>> posted(contexts.size());
  std::atomic<bool> renewals_over{false};
  std::vector<std::thread> posters;
  for (std::size_t c = 0; c < contexts.size(); ++c) {
    posters.emplace_back([&, c] {
      int n = 0;
      auto post_next = [&] {
        post_numbered(*contexts[c], logs[c], n++);
        posted[c].store(n);
      };
      while (n < BATCH) post_next();
      while (!renewals_over && n < MOST) {
        if (static_cast<std::size_t>(n) - handlers_run(logs[c]) >= IN_FLIGHT) {
          std::this_thread::yield();
          continue;
        }
        post_next();
      }
      for (int end = n + BATCH; n < end;) post_next();
    });
  }
  EXPECT_TRUE(wait_for([&] {
    for (auto& count : posted) {
      if (count.load() < BATCH) return false;
    }
    return true;
  })) << "the first batches";
  constexpr std::size_t RENEWALS = 5;
  bool renewed = true;
  for (std::size_t r = 1; r <= RENEWALS && renewed; ++r) {
    workers.renew();
    renewed = wait_for([&] { return workers.renewals() == r; });
    EXPECT_TRUE(renewed) << "renewal " << r;
  }
  renewals_over = true;
  for (auto& poster : posters) poster.join();
  ASSERT_TRUE(renewed);

  for (std::size_t c = 0; c < contexts.size(); ++c) {
    ContextLog& log = logs[c];
    const auto all = static_cast<std::size_t>(posted[c].load());
    ASSERT_TRUE(wait_for([&] { return handlers_run(log) == all; })) << "context " << c;
    std::lock_guard lock(log.mutex);
    for (std::size_t n = 0; n < all; ++n) {
      ASSERT_EQ(log.order[n], static_cast<int>(n)) << "context " << c;
    }
    EXPECT_FALSE(log.overlapped) << "context " << c;
  }
  // Each renewal hands each context to a new thread: with work posted
  // before the first renewal and after the last, a context ran on more
  // than one thread.
  std::set<pid_t> all;
  for (ContextLog& log : logs) {
    std::lock_guard lock(log.mutex);
    EXPECT_GE(log.threads.size(), 2u);
    all.insert(log.threads.begin(), log.threads.end());
  }
  EXPECT_EQ(all.size(), [&] {
    std::size_t sum = 0;
    for (ContextLog& log : logs) sum += log.threads.size();
    return sum;
  }()) << "a thread ran two contexts";
  EXPECT_TRUE(wait_for([&] { return threads_of_this_process() <= threads_with_workers; }))
      << "the replaced threads ended";

  workers.shut_down();
  EXPECT_TRUE(wait_for([&] { return threads_of_this_process() <= threads_with_workers - 3; }));
}

// After a renewal a context runs on a thread other than before.
TEST(IoWorkersConcurrency, RenewalReplacesTheThreadOfAnIdleContext) {
  IoWorkers workers;
  ASSERT_TRUE(workers.start(1));
  auto& io = *workers.contexts().front();
  auto thread_of = [&io] {
    std::promise<pid_t> seen;
    auto future = seen.get_future();
    boost::asio::post(io, [&seen] { seen.set_value(::gettid()); });
    return future.get();
  };
  pid_t before = thread_of();
  workers.renew();
  ASSERT_TRUE(wait_for([&] { return workers.renewals() == 1; }));
  EXPECT_NE(thread_of(), before);
}

// A renewal asked while one is under way is not repeated.
TEST(IoWorkersConcurrency, RenewalAskedDuringOneIsNotRepeated) {
  IoWorkers workers;
  ASSERT_TRUE(workers.start(2));
  auto contexts = workers.contexts();
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // The first context is busy, so the first renewal cannot finish yet.
  boost::asio::post(*contexts.front(), [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  workers.renew();
  workers.renew();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_for([&] { return workers.renewals() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(workers.renewals(), 1u);
  workers.renew();
  EXPECT_TRUE(wait_for([&] { return workers.renewals() == 2; }));
}

// A shutdown that meets a renewal at any point joins every thread, and
// returns: run many times, it must neither hang nor leave a thread.
TEST(IoWorkersConcurrency, ShutdownDuringARenewalJoinsEveryThread) {
  // A first round, so that threads made once per process (a sanitizer's)
  // count as before.
  {
    IoWorkers first;
    ASSERT_TRUE(first.start(1));
  }
  const long threads_before = threads_of_this_process();
  for (int round = 0; round < 200; ++round) {
    IoWorkers workers;
    ASSERT_TRUE(workers.start(2));
    std::atomic<int> ran{0};
    for (auto* io : workers.contexts()) {
      boost::asio::post(*io, [&ran] { ran.fetch_add(1); });
    }
    workers.renew();
    if (round % 3 == 1) std::this_thread::yield();
    if (round % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(round));
    workers.shut_down();
  }
  EXPECT_TRUE(wait_for([&] { return threads_of_this_process() <= threads_before; }));
}

}  // namespace
}  // namespace velora
