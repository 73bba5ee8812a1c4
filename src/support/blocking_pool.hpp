#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace velora {

// Threads for work that may block (files, processes, the Core lock). Grows on
// demand up to `max_threads`, lets a thread go after `keep_alive` idle, so that
// a short job never waits behind long ones while fewer than max_threads are busy.
class BlockingPool {
 public:
  using Job = std::function<void()>;
  // Told why a job could not run at all: no thread could be started for it
  // and none is left to take it from the queue.
  using Failure = std::function<void(std::string description)>;

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // Runs `job` on a pool thread. An exception escaping the job is passed to
  // `on_failure` as its what(). After shutdown() the job fails at once.
  void submit(Job job, Failure on_failure);

  // Blocks until no job is queued or running.
  void wait_idle();
  // Refuses new jobs, lets queued and running ones finish, joins every thread.
  void shutdown();

  std::size_t thread_count() const;

 private:
  struct Task {
    Job job;
    Failure on_failure;
  };
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable state_changed_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide pool that ping, start and stop run on. Created on first
// use, never destroyed; main shuts it down before exit.
BlockingPool& blocking_pool();

}  // namespace velora
