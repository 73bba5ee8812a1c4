#include "support/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velora {
namespace {

using namespace std::chrono_literals;

constexpr auto DEADLINE = 10s;

// Jobs wait here until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Opens the gate when the test leaves, even on a failed assertion, so that
// the pool declared before it can finish its jobs and be destroyed.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

// A count that the test can wait on, with the highest value it reached.
class Counter {
 public:
  void add(int n = 1) {
    {
      std::lock_guard lock(mutex_);
      value_ += n;
      highest_ = std::max(highest_, value_);
    }
    changed_.notify_all();
  }
  bool reaches(int n, std::chrono::milliseconds deadline = DEADLINE) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return value_ >= n; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  int highest() {
    std::lock_guard lock(mutex_);
    return highest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int value_ = 0;
  int highest_ = 0;
};

// The last failure a job reported, guarded for the test thread.
class Failures {
 public:
  BlockingPool::Failure recorder() {
    return [this](std::string description) {
      std::lock_guard lock(mutex_);
      all_.push_back(std::move(description));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> all_;
};

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds deadline = DEADLINE) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A job that is counted as active while it waits at the gate, then as done.
BlockingPool::Job gated_job(Gate& gate, Counter& active, Counter& done) {
  return [&] {
    active.add();
    gate.pass();
    active.add(-1);
    done.add();
  };
}

TEST(BlockingPoolConcurrency, GrowsOnDemandUpToMaxAndQueuesBeyond) {
  Gate gate;
  Counter active, done;
  Failures failures;
  BlockingPool pool(4, 10s);
  OpenOnExit opener{gate};

  for (int i = 0; i < 4; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(4)) << "four jobs should run side by side";
  EXPECT_EQ(pool.thread_count(), 4u);

  for (int i = 0; i < 6; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(active.value(), 4);

  gate.open();
  ASSERT_TRUE(done.reaches(10));
  pool.wait_idle();
  EXPECT_EQ(active.highest(), 4);
  // Idle threads stay for their keep-alive.
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ShortJobDoesNotWaitBehindLongOnes) {
  Gate gate;
  Counter active, done, short_done;
  Failures failures;
  BlockingPool pool(3, 10s);
  OpenOnExit opener{gate};

  pool.submit(gated_job(gate, active, done), failures.recorder());
  pool.submit(gated_job(gate, active, done), failures.recorder());
  pool.submit([&] { short_done.add(); }, failures.recorder());
  EXPECT_TRUE(short_done.reaches(1));
  EXPECT_EQ(done.value(), 0);
}

TEST(BlockingPoolConcurrency, WokenIdleThreadIsNotCountedForASecondJob) {
  // One idle thread and two jobs handed over at once: the second job needs a
  // thread of its own even though the first has not yet been picked up.
  for (int round = 0; round < 50; ++round) {
    Gate gate;
    Counter active, done, short_done;
    Failures failures;
    BlockingPool pool(4, 10s);
    OpenOnExit opener{gate};

    pool.submit([] {}, failures.recorder());
    pool.wait_idle();
    ASSERT_EQ(pool.thread_count(), 1u);

    pool.submit(gated_job(gate, active, done), failures.recorder());
    pool.submit([&] { short_done.add(); }, failures.recorder());
    ASSERT_TRUE(short_done.reaches(1, 5s)) << "round " << round;
  }
}

TEST(BlockingPoolConcurrency, IdleThreadsLeaveAfterKeepAliveAndComeBackOnDemand) {
  Gate gate;
  Counter active, done, again;
  Failures failures;
  BlockingPool pool(4, 20ms);
  OpenOnExit opener{gate};

  for (int i = 0; i < 3; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(3));
  gate.open();
  pool.wait_idle();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  pool.submit([&] { again.add(); }, failures.recorder());
  EXPECT_TRUE(again.reaches(1));
}

TEST(BlockingPoolConcurrency, JobExceptionReachesOnFailure) {
  Failures failures;
  Counter after;
  BlockingPool pool(1, 10s);

  pool.submit([] { throw std::runtime_error("disk on fire"); }, failures.recorder());
  pool.submit([] { throw 42; }, failures.recorder());
  pool.submit([] {}, failures.recorder());
  // The thread survives its failed jobs.
  pool.submit([&] { after.add(); }, failures.recorder());
  pool.wait_idle();

  EXPECT_EQ(failures.all(), (std::vector<std::string>{"disk on fire", "unknown failure"}));
  EXPECT_EQ(after.value(), 1);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolConcurrency, SubmitAfterShutdownFailsAtOnce) {
  Failures failures;
  bool ran = false;
  BlockingPool pool(2, 10s);
  pool.shutdown();

  pool.submit([&] { ran = true; }, failures.recorder());
  EXPECT_EQ(failures.all(), std::vector<std::string>{"the blocking pool has shut down"});
  EXPECT_FALSE(ran);
  // A caller that does not care to hear about it is allowed.
  pool.submit([&] { ran = true; }, nullptr);
  EXPECT_FALSE(ran);
}

TEST(BlockingPoolConcurrency, WaitIdleReturnsOnlyAfterQueuedAndRunningJobs) {
  Gate gate;
  Counter active, done;
  Failures failures;
  BlockingPool pool(1, 10s);
  OpenOnExit opener{gate};

  for (int i = 0; i < 3; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(1));
  std::atomic<int> seen_when_idle{-1};
  std::thread waiter([&] {
    pool.wait_idle();
    seen_when_idle = done.value();
  });
  gate.open();
  waiter.join();
  EXPECT_EQ(seen_when_idle, 3);
}

std::atomic<int> THREADS_ENDED{0};

// A thread whose end takes a while: a shutdown that only waits for its
// threads to leave the pool, without joining them, returns before this is counted.
struct ThreadEnd {
  ~ThreadEnd() {
    std::this_thread::sleep_for(20ms);
    THREADS_ENDED.fetch_add(1);
  }
};

TEST(BlockingPoolConcurrency, ShutdownFinishesQueuedJobsAndJoinsEveryThread) {
  Gate gate;
  Counter active, done;
  Failures failures;
  BlockingPool pool(2, 10s);
  OpenOnExit opener{gate};
  THREADS_ENDED = 0;

  for (int i = 0; i < 5; ++i) {
    pool.submit(
        [&] {
          // Destroyed when the thread itself ends, after it has left the pool.
          thread_local ThreadEnd marker;
          (void)marker;
          active.add();
          gate.pass();
          done.add();
        },
        failures.recorder());
  }
  ASSERT_TRUE(active.reaches(2));
  std::thread stopper([&] { pool.shutdown(); });
  // Jobs handed over after shutdown has begun are refused, queued ones are not.
  ASSERT_TRUE(eventually([&] {
    pool.submit([] {}, failures.recorder());
    return !failures.all().empty();
  }));
  gate.open();
  stopper.join();

  EXPECT_EQ(done.value(), 5);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(THREADS_ENDED.load(), 2) << "shutdown returned before its threads had ended";
  EXPECT_EQ(failures.all().front(), "the blocking pool has shut down");
}

// Starts the first `allowed` threads, then fails the way std::thread does
// when the system has no thread to give.
BlockingPool::ThreadStarter limited_starter(std::shared_ptr<std::atomic<int>> allowed) {
  return [allowed](std::function<void()> body) {
    if (allowed->fetch_sub(1) <= 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
    return std::thread(std::move(body));
  };
}

TEST(BlockingPoolConcurrency, JobWithoutAThreadFailsWhenNoThreadIsLeft) {
  Failures failures;
  bool ran = false;
  BlockingPool pool(4, 10s, limited_starter(std::make_shared<std::atomic<int>>(0)));

  pool.submit([&] { ran = true; }, failures.recorder());
  std::string expected = std::string("could not start a blocking thread: ") +
                         std::system_error(EAGAIN, std::generic_category(), "thread").what();
  EXPECT_EQ(failures.all(), std::vector<std::string>{expected});
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.wait_idle();  // The refused job left nothing queued.
}

TEST(BlockingPoolConcurrency, JobWithoutAThreadRunsOnceABusyThreadIsFree) {
  Gate gate;
  Counter active, done, later;
  Failures failures;
  BlockingPool pool(4, 10s, limited_starter(std::make_shared<std::atomic<int>>(1)));
  OpenOnExit opener{gate};

  pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(1));
  pool.submit([&] { later.add(); }, failures.recorder());
  EXPECT_EQ(pool.thread_count(), 1u);

  gate.open();
  EXPECT_TRUE(later.reaches(1));
  pool.wait_idle();
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, DestroyingAPoolWhileItsThreadsLeaveIsSafe) {
  // Threads leaving on a keep-alive that is about as long as their work race
  // the destructor; the sanitizer builds see any access after it.
  for (int round = 0; round < 100; ++round) {
    Counter done;
    {
      BlockingPool pool(4, 1ms);
      for (int i = 0; i < 6; ++i) pool.submit([&] { done.add(); }, nullptr);
      if (round % 2 == 0) pool.wait_idle();
      if (round % 3 == 0) std::this_thread::yield();
    }
    EXPECT_EQ(done.value(), 6);
  }
}

TEST(BlockingPoolConcurrency, JobsHandedOverOneAtATimeNeedOneThread) {
  Failures failures;
  Counter done;
  BlockingPool pool(16, 10s);
  for (int i = 0; i < 500; ++i) {
    pool.submit([&] { done.add(); }, failures.recorder());
    pool.wait_idle();
  }
  EXPECT_EQ(done.value(), 500);
  EXPECT_EQ(pool.thread_count(), 1u) << "a thread was started while one stood idle";
}

// Counts when the job that holds it lets go of its captures, which is when
// the pool is done with the job.
struct CountOnRelease {
  std::shared_ptr<Counter> released;
  CountOnRelease(std::shared_ptr<Counter> counter) : released(std::move(counter)) {}
  CountOnRelease(CountOnRelease&&) noexcept = default;
  ~CountOnRelease() {
    if (released) released->add();
  }
};

TEST(BlockingPoolConcurrency, BurstOfClientsNeedsNoMoreThreadsThanClients) {
  // Each client hands over a job and waits until the pool is done with it,
  // again and again, from its own thread, as the I/O threads do. With a
  // keep-alive longer than the test the thread count at the end is the
  // highest it reached.
  constexpr int CLIENTS = 16;
  constexpr int ROUNDS = 300;
  Failures failures;
  BlockingPool pool(512, 60s);
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < ROUNDS; ++r) {
        auto released = std::make_shared<Counter>();
        pool.submit([hold = CountOnRelease(released)] {}, failures.recorder());
        ASSERT_TRUE(released->reaches(1));
      }
    });
  }
  for (auto& client : clients) client.join();
  pool.wait_idle();
  EXPECT_LE(pool.thread_count(), std::size_t{CLIENTS});
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ShortJobsRunWhileManyLongOnesBlock) {
  constexpr int LONG = 24;
  Gate gate;
  Counter active, done, short_done;
  Failures failures;
  BlockingPool pool(512, 10s);
  OpenOnExit opener{gate};

  // Threads that are idle when the long jobs come are used up first.
  for (int i = 0; i < 4; ++i) pool.submit([] {}, failures.recorder());
  pool.wait_idle();
  for (int i = 0; i < LONG; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(LONG));
  for (int i = 0; i < 50; ++i) {
    pool.submit([&] { short_done.add(); }, failures.recorder());
    ASSERT_TRUE(short_done.reaches(i + 1)) << "short job " << i << " waited behind the long ones";
  }
  EXPECT_EQ(done.value(), 0);
  gate.open();
  pool.wait_idle();
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ThreadsBeyondASteadyTrickleLeave) {
  // After a burst, one job at a time keeps flowing: the thread that ran the
  // last one takes the next, so the others stay idle for their keep-alive
  // and leave, rather than taking turns and staying forever.
  Gate gate;
  Counter active, done, trickle;
  Failures failures;
  BlockingPool pool(8, 100ms);
  OpenOnExit opener{gate};

  for (int i = 0; i < 6; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(6));
  gate.open();
  pool.wait_idle();
  ASSERT_EQ(pool.thread_count(), 6u);

  EXPECT_TRUE(eventually([&] {
    pool.submit([&] { trickle.add(); }, failures.recorder());
    pool.wait_idle();
    return pool.thread_count() == 1;
  }));
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ShutdownWakesThreadsAsleepOnALongKeepAlive) {
  Failures failures;
  Counter done;
  BlockingPool pool(8, std::chrono::hours(1));
  Gate gate;
  Counter active;
  OpenOnExit opener{gate};
  for (int i = 0; i < 5; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(5));
  gate.open();
  pool.wait_idle();

  Counter stopped;
  std::thread stopper([&] {
    pool.shutdown();
    stopped.add();
  });
  EXPECT_TRUE(stopped.reaches(1)) << "shutdown waits for idle threads' keep-alive";
  stopper.join();
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPoolConcurrency, JobsQueuedBehindAFailedStartFailWithIt) {
  // With room for one thread, the second job queues behind the first one's
  // thread start; when that start fails no thread is left for either.
  Gate starting;
  Counter start_called;
  Failures failures;
  bool ran = false;
  OpenOnExit opener{starting};
  BlockingPool pool(1, 10s, [&](std::function<void()>) -> std::thread {
    start_called.add();
    starting.pass();
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  });

  std::thread first([&] { pool.submit([&] { ran = true; }, failures.recorder()); });
  ASSERT_TRUE(start_called.reaches(1));
  pool.submit([&] { ran = true; }, failures.recorder());
  starting.open();
  first.join();

  pool.wait_idle();
  std::string expected = std::string("could not start a blocking thread: ") +
                         std::system_error(EAGAIN, std::generic_category(), "thread").what();
  EXPECT_EQ(failures.all(), (std::vector<std::string>{expected, expected}));
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// The processors the calling thread may run on.
std::vector<int> processors_of_this_thread() {
  cpu_set_t set;
  std::vector<int> processors;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

// Keeps the calling thread on one processor for as long as it lives.
class KeptOn {
 public:
  explicit KeptOn(int cpu) {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    kept_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~KeptOn() { ::sched_setaffinity(0, sizeof before_, &before_); }
  bool kept() const { return kept_; }

 private:
  cpu_set_t before_;
  bool kept_ = false;
};

// Where each job ran, by the processors its thread was allowed, and the
// scheduling policy it ran under.
class Placements {
 public:
  BlockingPool::Job recorder(int index, Gate* gate = nullptr) {
    return [this, index, gate] {
      {
        std::lock_guard lock(mutex_);
        seen_[index] = processors_of_this_thread();
        policies_[index] = ::sched_getscheduler(0);
        threads_[index] = ::gettid();
      }
      recorded_.add();
      if (gate != nullptr) gate->pass();
    };
  }
  bool reach(int count) { return recorded_.reaches(count); }
  std::vector<int> of(int index) {
    std::lock_guard lock(mutex_);
    return seen_[index];
  }
  int policy(int index) {
    std::lock_guard lock(mutex_);
    return policies_[index];
  }
  pid_t thread(int index) {
    std::lock_guard lock(mutex_);
    return threads_[index];
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<int>> seen_;
  std::map<int, int> policies_;
  std::map<int, pid_t> threads_;
  Counter recorded_;
};

TEST(BlockingPoolConcurrency, ShortJobRunsOnTheSubmittersProcessorOneAtATime) {
  const std::vector<int> everywhere = processors_of_this_thread();
  if (everywhere.size() < 2) GTEST_SKIP() << "needs two processors to tell a placement";
  Gate gate;
  Counter active, done;
  Placements placements;
  Failures failures;
  BlockingPool pool(8, 10s);
  OpenOnExit opener{gate};
  // Idle threads to wake, started by a thread that may run anywhere.
  for (int i = 0; i < 3; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(3));
  gate.open();
  pool.wait_idle();

  Gate hold;
  OpenOnExit release{hold};
  const int here = everywhere.back();
  {
    KeptOn kept(here);
    ASSERT_TRUE(kept.kept());
    pool.submit(placements.recorder(0, &hold), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(1));
    // The processor has its bound job: the next short one from it runs anywhere.
    pool.submit(placements.recorder(1), failures.recorder(), BlockingPool::JobSize::Short);
    pool.submit(placements.recorder(2), failures.recorder(), BlockingPool::JobSize::Long);
    ASSERT_TRUE(placements.reach(3));
    hold.open();
    pool.wait_idle();
    // Once it is over, the processor takes a bound job again.
    pool.submit(placements.recorder(3), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(4));
    pool.wait_idle();
  }
  EXPECT_EQ(placements.of(0), std::vector<int>{here});
  EXPECT_EQ(placements.of(1), everywhere);
  EXPECT_EQ(placements.of(2), everywhere);
  EXPECT_EQ(placements.of(3), std::vector<int>{here});
  // A bound thread does not preempt the one that handed it the job.
  EXPECT_EQ(placements.policy(0), SCHED_BATCH);
  EXPECT_EQ(placements.policy(1), SCHED_OTHER);
  EXPECT_EQ(placements.policy(2), SCHED_OTHER);
  EXPECT_EQ(placements.policy(3), SCHED_BATCH);
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

// Makes `count` idle threads in `pool`: jobs that run at once, then end.
void run_at_once(BlockingPool& pool, int count, Failures& failures) {
  Gate gate;
  Counter active, done;
  OpenOnExit opener{gate};
  for (int i = 0; i < count; ++i) pool.submit(gated_job(gate, active, done), failures.recorder());
  ASSERT_TRUE(active.reaches(count));
  gate.open();
  pool.wait_idle();
}

TEST(BlockingPoolConcurrency, IdleThreadStaysPlacedForTheNextShortJobFromItsProcessor) {
  const std::vector<int> everywhere = processors_of_this_thread();
  if (everywhere.size() < 2) GTEST_SKIP() << "needs two processors to tell a placement";
  Placements placements;
  Failures failures;
  BlockingPool pool(16, 10s);
  run_at_once(pool, 6, failures);
  const int here = everywhere.back();
  {
    KeptOn kept(here);
    ASSERT_TRUE(kept.kept());
    pool.submit(placements.recorder(0), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(1));
    pool.wait_idle();
  }
  // Every other thread goes idle after the placed one, above it; and an
  // unbound job takes one of them, which need not be placed anew.
  run_at_once(pool, 5, failures);
  pool.submit(placements.recorder(1), failures.recorder(), BlockingPool::JobSize::Long);
  ASSERT_TRUE(placements.reach(2));
  pool.wait_idle();
  {
    KeptOn kept(here);
    ASSERT_TRUE(kept.kept());
    pool.submit(placements.recorder(2), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(3));
    pool.wait_idle();
  }
  EXPECT_EQ(placements.of(0), std::vector<int>{here});
  EXPECT_EQ(placements.of(1), everywhere);
  EXPECT_NE(placements.thread(1), placements.thread(0));
  EXPECT_EQ(placements.of(2), std::vector<int>{here});
  EXPECT_EQ(placements.thread(2), placements.thread(0));
  EXPECT_EQ(pool.thread_count(), 6u);
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ThreadThatRanABoundJobRunsOtherJobsAnywhere) {
  const std::vector<int> everywhere = processors_of_this_thread();
  if (everywhere.size() < 2) GTEST_SKIP() << "needs two processors to tell a placement";
  Placements placements;
  Failures failures;
  // One thread, so that every job below runs on the same one.
  BlockingPool pool(1, 10s);
  Gate hold;
  OpenOnExit release{hold};
  {
    KeptOn kept(everywhere.front());
    ASSERT_TRUE(kept.kept());
    // Started by a thread kept on one processor; a fresh thread has nothing
    // to wake on a processor, so its job is unbound.
    pool.submit(placements.recorder(0), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(1));
    pool.wait_idle();
    pool.submit(placements.recorder(1, &hold), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(2));
    // Queued behind the bound job, on the same thread.
    pool.submit(placements.recorder(2), failures.recorder(), BlockingPool::JobSize::Long);
    hold.open();
    ASSERT_TRUE(placements.reach(3));
    pool.wait_idle();
    pool.submit(placements.recorder(3), failures.recorder(), BlockingPool::JobSize::Short);
    ASSERT_TRUE(placements.reach(4));
    pool.wait_idle();
    pool.submit(placements.recorder(4), failures.recorder(), BlockingPool::JobSize::Long);
    ASSERT_TRUE(placements.reach(5));
    pool.wait_idle();
  }
  EXPECT_EQ(placements.of(0), everywhere);
  EXPECT_EQ(placements.of(1), std::vector<int>{everywhere.front()});
  EXPECT_EQ(placements.of(2), everywhere);
  EXPECT_EQ(placements.of(3), std::vector<int>{everywhere.front()});
  EXPECT_EQ(placements.of(4), everywhere);
  for (int unbound : {0, 2, 4}) EXPECT_EQ(placements.policy(unbound), SCHED_OTHER) << unbound;
  for (int bound : {1, 3}) EXPECT_EQ(placements.policy(bound), SCHED_BATCH) << bound;
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
}

TEST(BlockingPoolConcurrency, ProcessWidePoolIsOneAndRunsJobs) {
  EXPECT_EQ(&blocking_pool(), &blocking_pool());
  Counter done;
  blocking_pool().submit([&] { done.add(); }, nullptr);
  EXPECT_TRUE(done.reaches(1));
  blocking_pool().wait_idle();
}

}  // namespace
}  // namespace velora
