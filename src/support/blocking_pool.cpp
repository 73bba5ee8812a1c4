#include "support/blocking_pool.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <exception>

#include "support/allocator.hpp"

namespace velora {

namespace {

// The states of a worker's word, which its thread sleeps on.
enum : std::uint32_t {
  BUSY,      // running a job, or on its way to the idle stack
  IDLE,      // on the idle stack, awake
  SLEEPING,  // on the idle stack, waiting in the kernel: a hand-over must wake it
  ASSIGNED,  // taken off the stack, its task filled in
  STOP,      // taken off the stack by shutdown
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_address(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// Sleeps while `word` holds `expected`, for at most `timeout` when one is given.
// Returns on a wake-up, a change of the word, the timeout or a signal alike:
// the caller looks at the word again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::timespec* timeout) {
  ::syscall(SYS_futex, futex_address(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, futex_address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

std::timespec to_timespec(std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return std::timespec{static_cast<std::time_t>(seconds.count()),
                       static_cast<long>((duration - seconds).count())};
}

// The lock is only ever held for a few pointer and count updates, so a
// thread that finds it taken spins a little rather than going to sleep in
// the kernel, which would cost more than the wait.
std::unique_lock<std::mutex> lock_briefly(std::mutex& mutex) {
  for (int i = 0; i < 64; ++i) {
    if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mutex);
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void report(BlockingPool::Failure& on_failure, std::string description) {
  if (on_failure) on_failure(std::move(description));
}

}  // namespace

struct BlockingPool::Worker {
  // The word its thread sleeps on; see the states above.
  std::atomic<std::uint32_t> word{BUSY};
  // Written by whoever takes the worker off the idle stack before it sets
  // ASSIGNED, then the thread's own.
  Task task;
  // The thread's id, set by the thread before it first goes idle.
  pid_t tid = 0;
  // The processor its thread is kept on, or UNBOUND; written, like `task`,
  // only by whoever has the worker off the idle stack, and read under the
  // pool's lock while it is idle, to find it among its placement's.
  int placed = UNBOUND;
  // The processor whose one bound job this worker runs now, or UNBOUND.
  // Guarded by the pool's lock.
  int bound = UNBOUND;
  // Guarded by the pool's lock.
  std::thread thread;
  bool thread_set = false;
  bool idle = false;
  // The idle stack, and the idle workers of the same placement.
  Worker* above = nullptr;
  Worker* below = nullptr;
  Worker* placed_above = nullptr;
  Worker* placed_below = nullptr;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStarter start_thread)
    : max_threads_(max_threads),
      keep_alive_(keep_alive),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)) {
  CPU_ZERO(&bound_);
  if (::sched_getaffinity(::getpid(), sizeof allowed_, &allowed_) != 0) {
    CPU_ZERO(&allowed_);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &allowed_);
  }
  // One list for each processor a job may be bound to, and one for UNBOUND.
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed_)) last = cpu;
  }
  idle_by_placement_.assign(static_cast<std::size_t>(last + 2), nullptr);
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job, Failure on_failure, JobSize size) {
  Task task{std::move(job), std::move(on_failure)};
  // Where this thread runs now; it is about to wait for its next event.
  int here = size == JobSize::Short ? ::sched_getcpu() : UNBOUND;
  std::vector<Worker*> left;
  Worker* woken = nullptr;
  int placement = UNBOUND;
  Worker* fresh = nullptr;
  {
    auto lock = lock_briefly(mutex_);
    left.swap(finished_);
    if (stopping_) {
      lock.unlock();
      join(std::move(left));
      report(task.on_failure, "the blocking pool has shut down");
      return;
    }
    if (queue_.size() < finishing_.load(std::memory_order_relaxed)) {
      // A thread that is letting go of its last job takes this one from the
      // queue as soon as it has the lock: none is woken, none is started.
      queue_.push_back(std::move(task));
    } else if (idle_top_ != nullptr || threads_ >= max_threads_) {
      placement = bindable_locked(here) ? here : UNBOUND;
      woken = dispatch_locked(task, placement);
    } else {
      if (spare_.empty()) {
        workers_.push_back(std::make_unique<Worker>());
        spare_.push_back(workers_.back().get());
      }
      fresh = spare_.back();
      spare_.pop_back();
      fresh->task = std::move(task);
      fresh->word.store(BUSY, std::memory_order_relaxed);
      fresh->thread_set = false;
      fresh->placed = UNBOUND;
      ++threads_;
      ++starting_;
    }
    ++in_flight_;
  }
  if (woken != nullptr) {
    place(*woken, placement);
    hand_over(*woken, ASSIGNED);
  }
  if (fresh != nullptr) start(*fresh);
  if (!left.empty()) join(std::move(left));
}

void BlockingPool::start(Worker& fresh) {
  std::thread thread;
  std::string refusal;
  try {
    thread = start_thread_([this, &fresh] { worker(fresh); });
  } catch (const std::exception& e) {
    refusal = std::string("could not start a blocking thread: ") + e.what();
  }
  std::unique_lock lock(mutex_);
  --starting_;
  if (refusal.empty()) {
    fresh.thread = std::move(thread);
    fresh.thread_set = true;
    settle_locked();
    return;
  }
  --threads_;
  Task task = std::move(fresh.task);
  spare_.push_back(&fresh);
  if (threads_ > 0) {
    // A thread that is busy now takes it once it is free.
    Worker* woken = dispatch_locked(task);
    lock.unlock();
    if (woken != nullptr) {
      place(*woken, UNBOUND);
      hand_over(*woken, ASSIGNED);
    }
    return;
  }
  // No thread is left to take this job, nor any that another failed start queued.
  std::deque<Task> orphans;
  orphans.swap(queue_);
  orphans.push_front(std::move(task));
  in_flight_ -= orphans.size();
  settle_locked();
  lock.unlock();
  for (auto& orphan : orphans) report(orphan.on_failure, refusal);
}

void BlockingPool::worker(Worker& self) {
  self.tid = ::gettid();
  // A thread starts with the processors of the one that started it, which
  // may have been kept on one of them.
  ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  bool unplace = false;
  while (true) {
    if (unplace) {
      // A queued job is no bound one.
      place(self, UNBOUND);
      unplace = false;
    }
    try {
      self.task.job();
    } catch (const std::exception& e) {
      report(self.task.on_failure, e.what());
    } catch (...) {
      report(self.task.on_failure, "unknown failure");
    }
    finishing_.fetch_add(1, std::memory_order_relaxed);
    // What the job captured is gone before wait_idle can return.
    self.task = Task{};
    {
      auto lock = lock_briefly(mutex_);
      finishing_.fetch_sub(1, std::memory_order_relaxed);
      --in_flight_;
      if (self.bound != UNBOUND) {
        CPU_CLR(self.bound, &bound_);
        self.bound = UNBOUND;
      }
      settle_locked();
      if (!queue_.empty()) {
        self.task = std::move(queue_.front());
        queue_.pop_front();
        unplace = self.placed != UNBOUND;
        continue;
      }
      if (stopping_) {
        leave_locked(self);
        return;
      }
      self.word.store(IDLE, std::memory_order_relaxed);
      push_idle_locked(self);
    }
    if (!await_task(self)) {
      // Leaving: what the jobs freed at the top of this thread's arena
      // goes back, rather than wait there for another thread.
      release_arena_top();
      return;
    }
  }
}

bool BlockingPool::await_task(Worker& self) {
  using Clock = std::chrono::steady_clock;
  std::uint32_t expected = IDLE;
  self.word.compare_exchange_strong(expected, SLEEPING, std::memory_order_acquire);
  auto deadline = Clock::now() + keep_alive_;
  bool timed = true;
  while (true) {
    std::uint32_t word = self.word.load(std::memory_order_acquire);
    if (word == ASSIGNED) {
      self.word.store(BUSY, std::memory_order_relaxed);
      return true;
    }
    if (word == STOP) {
      std::lock_guard lock(mutex_);
      leave_locked(self);
      return false;
    }
    if (!timed) {
      futex_wait(self.word, word, nullptr);
      continue;
    }
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      std::lock_guard lock(mutex_);
      if (self.idle) {
        unlink_idle_locked(self);
        leave_locked(self);
        return false;
      }
      // Taken off the stack just now: its job, or shutdown, is on the way.
      timed = false;
      continue;
    }
    std::timespec timeout = to_timespec(remaining);
    futex_wait(self.word, word, &timeout);
  }
}

bool BlockingPool::bindable_locked(int cpu) const {
  return cpu >= 0 && cpu + 1 < static_cast<int>(idle_by_placement_.size()) &&
         CPU_ISSET(cpu, &allowed_) && !CPU_ISSET(cpu, &bound_);
}

BlockingPool::Worker* BlockingPool::dispatch_locked(Task& task, int cpu) {
  if (Worker* worker = pop_idle_locked(cpu)) {
    worker->task = std::move(task);
    worker->bound = cpu;
    if (cpu != UNBOUND) CPU_SET(cpu, &bound_);
    return worker;
  }
  queue_.push_back(std::move(task));
  return nullptr;
}

void BlockingPool::place(Worker& worker, int cpu) const {
  if (worker.placed == cpu) return;
  cpu_set_t set;
  if (cpu == UNBOUND) {
    set = allowed_;
  } else {
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
  }
  // A placement that the system refuses leaves the job where it is: it runs
  // all the same, only its wake-up costs more.
  if (::sched_setaffinity(worker.tid, sizeof set, &set) != 0) return;
  worker.placed = cpu;
  // A bound thread is woken beside the thread that handed it the job, in
  // the middle of that thread's turn, which may still hold what the job's
  // reply needs. As a batch thread it does not cut the turn short: it runs
  // as soon as the turn ends and the thread waits.
  sched_param normal{};
  ::sched_setscheduler(worker.tid, cpu == UNBOUND ? SCHED_OTHER : SCHED_BATCH, &normal);
}

void BlockingPool::hand_over(Worker& worker, std::uint32_t word) {
  if (worker.word.exchange(word, std::memory_order_acq_rel) == SLEEPING) {
    futex_wake_one(worker.word);
  }
}

BlockingPool::Worker* BlockingPool::pop_idle_locked(int cpu) {
  Worker* chosen = idle_placed_at(cpu);
  // A worker that is to be placed again: one that runs anywhere, for a job
  // bound to a processor, so that no other processor loses the worker it
  // keeps; otherwise the one that went idle last.
  if (chosen == nullptr && cpu != UNBOUND) chosen = idle_placed_at(UNBOUND);
  if (chosen == nullptr) chosen = idle_top_;
  if (chosen != nullptr) unlink_idle_locked(*chosen);
  return chosen;
}

BlockingPool::Worker*& BlockingPool::idle_placed_at(int cpu) {
  return idle_by_placement_[static_cast<std::size_t>(cpu + 1)];
}

void BlockingPool::push_idle_locked(Worker& worker) {
  worker.idle = true;
  worker.below = idle_top_;
  worker.above = nullptr;
  if (idle_top_ != nullptr) idle_top_->above = &worker;
  idle_top_ = &worker;
  Worker*& top = idle_placed_at(worker.placed);
  worker.placed_below = top;
  worker.placed_above = nullptr;
  if (top != nullptr) top->placed_above = &worker;
  top = &worker;
}

void BlockingPool::unlink_idle_locked(Worker& worker) {
  if (worker.above != nullptr) {
    worker.above->below = worker.below;
  } else {
    idle_top_ = worker.below;
  }
  if (worker.below != nullptr) worker.below->above = worker.above;
  worker.above = worker.below = nullptr;
  if (worker.placed_above != nullptr) {
    worker.placed_above->placed_below = worker.placed_below;
  } else {
    idle_placed_at(worker.placed) = worker.placed_below;
  }
  if (worker.placed_below != nullptr) worker.placed_below->placed_above = worker.placed_above;
  worker.placed_above = worker.placed_below = nullptr;
  worker.idle = false;
}

void BlockingPool::leave_locked(Worker& worker) {
  --threads_;
  finished_.push_back(&worker);
  settle_locked();
}

void BlockingPool::settle_locked() {
  if (settle_waiters_ > 0) settled_.notify_all();
}

void BlockingPool::join(std::vector<Worker*> left) {
  std::vector<Worker*> joined;
  std::vector<Worker*> unready;
  for (Worker* worker : left) {
    // A thread may leave before its submitter has stored its std::thread:
    // that submitter is still to come back, so it is joined on a later round.
    bool ready;
    {
      std::lock_guard lock(mutex_);
      ready = worker->thread_set;
    }
    if (ready) {
      worker->thread.join();
      joined.push_back(worker);
    } else {
      unready.push_back(worker);
    }
  }
  std::lock_guard lock(mutex_);
  spare_.insert(spare_.end(), joined.begin(), joined.end());
  finished_.insert(finished_.end(), unready.begin(), unready.end());
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  ++settle_waiters_;
  settled_.wait(lock, [this] { return in_flight_ == 0; });
  --settle_waiters_;
}

void BlockingPool::shutdown() {
  std::vector<Worker*> stopped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    while (Worker* worker = pop_idle_locked()) stopped.push_back(worker);
  }
  for (Worker* worker : stopped) hand_over(*worker, STOP);
  std::vector<Worker*> left;
  {
    std::unique_lock lock(mutex_);
    ++settle_waiters_;
    settled_.wait(lock, [this] { return threads_ == 0 && starting_ == 0; });
    --settle_waiters_;
    left.swap(finished_);
  }
  join(std::move(left));
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace velora
