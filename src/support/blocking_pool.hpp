#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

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
  // Starts a thread running `body`, or throws as std::thread does when the
  // system refuses one.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        ThreadStarter start_thread = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Shuts down: waits for queued and running jobs.
  ~BlockingPool();

  // Runs `job` on a pool thread. An exception escaping the job is passed to
  // `on_failure` as its what(). After shutdown() the job fails at once.
  void submit(Job job, Failure on_failure);

  // Blocks until no job is queued or running.
  void wait_idle();
  // Refuses new jobs, lets queued and running ones finish, joins every
  // thread. Never to be called from a job: it would wait for itself.
  void shutdown();

  // Threads that are running a job or waiting for one.
  std::size_t thread_count() const;

 private:
  struct Task {
    Job job;
    Failure on_failure;
  };
  using Threads = std::list<std::thread>;
  void worker(Threads::iterator self);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const ThreadStarter start_thread_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable state_changed_;
  std::deque<Task> queue_;
  // Threads still inside worker(); a thread that leaves moves itself to
  // finished_, where the next submit or shutdown joins it.
  Threads workers_;
  Threads finished_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process-wide pool that ping, start and stop run on. Created on first
// use, never destroyed; main shuts it down before exit.
BlockingPool& blocking_pool();

}  // namespace velora
