#include "support/blocking_pool.hpp"

#include <exception>

namespace velora {

namespace {

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void report(const BlockingPool::Failure& on_failure, std::string description) {
  if (on_failure) on_failure(std::move(description));
}

// Joins the threads it holds when it goes out of scope. Declared before the
// lock it accompanies, so that the joins happen after the unlock.
struct JoinOnExit {
  std::list<std::thread> threads;
  ~JoinOnExit() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           ThreadStarter start_thread)
    : max_threads_(max_threads),
      keep_alive_(keep_alive),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_std_thread)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job, Failure on_failure) {
  JoinOnExit finished;
  std::unique_lock lock(mutex_);
  finished.threads.swap(finished_);
  if (stopping_) {
    lock.unlock();
    report(on_failure, "the blocking pool has shut down");
    return;
  }
  queue_.push_back(Task{std::move(job), std::move(on_failure)});
  // An idle thread that has been woken still counts as idle until it has
  // taken its job, so only the queued jobs beyond the idle threads need more.
  if (queue_.size() <= idle_ || workers_.size() >= max_threads_) {
    work_ready_.notify_one();
    return;
  }
  auto self = workers_.emplace(workers_.end());
  try {
    // The new thread first waits for the lock, so `self` is filled in before it looks.
    *self = start_thread_([this, self] { worker(self); });
  } catch (const std::exception& e) {
    workers_.erase(self);
    // A busy thread takes the job from the queue once it is free.
    if (!workers_.empty()) return;
    Task task = std::move(queue_.back());
    queue_.pop_back();
    state_changed_.notify_all();
    lock.unlock();
    report(task.on_failure, std::string("could not start a blocking thread: ") + e.what());
  }
}

void BlockingPool::worker(Threads::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke =
          work_ready_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task.job();
    } catch (const std::exception& e) {
      report(task.on_failure, e.what());
    } catch (...) {
      report(task.on_failure, "unknown failure");
    }
    // What the job captured is gone before wait_idle can return.
    task = Task{};
    lock.lock();
    --running_;
    state_changed_.notify_all();
  }
  finished_.splice(finished_.end(), workers_, self);
  state_changed_.notify_all();
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  state_changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BlockingPool::shutdown() {
  JoinOnExit finished;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  state_changed_.wait(lock, [this] { return workers_.empty(); });
  finished.threads.swap(finished_);
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace velora
