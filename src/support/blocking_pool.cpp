#include "support/blocking_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

namespace velora {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job, Failure on_failure) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    on_failure("the blocking pool has shut down");
    return;
  }
  queue_.push_back(Task{std::move(job), std::move(on_failure)});
  if (idle_ > 0 || threads_ >= max_threads_) {
    work_ready_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread(&BlockingPool::worker, this).detach();
  } catch (const std::system_error& e) {
    --threads_;
    if (threads_ > 0) return;  // a living thread will take it from the queue
    Task task = std::move(queue_.back());
    queue_.pop_back();
    state_changed_.notify_all();
    lock.unlock();
    task.on_failure(std::string("could not start a blocking thread: ") + e.what());
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_ready_.wait_for(lock, keep_alive_,
                                       [this] { return !queue_.empty() || stopping_; });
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
      task.on_failure(e.what());
    } catch (...) {
      task.on_failure("unknown failure");
    }
    task = Task{};
    lock.lock();
    --running_;
    state_changed_.notify_all();
  }
  --threads_;
  state_changed_.notify_all();
}

void BlockingPool::wait_idle() {
  std::unique_lock lock(mutex_);
  state_changed_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BlockingPool::shutdown() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_ready_.notify_all();
  state_changed_.wait(lock, [this] { return threads_ == 0; });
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
