#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/inline_function.hpp"

namespace velora {

// Threads for work that may block (files, processes, the Core lock). Grows on
// demand up to `max_threads`, lets a thread go after `keep_alive` idle, so that
// a short job never waits behind long ones while fewer than max_threads are busy.
//
// A job goes straight to one idle thread, the one that went idle last, and
// wakes that thread alone, on the thread's own futex word, only when it is
// asleep; a thread is started only when none is idle or about to be, so the
// pool holds no more threads than jobs were in flight at once. The pool's
// lock guards the idle stack and the counts: it is held for a few pointer and
// count updates, never across a wake-up, a thread start or a join.
//
// A short job (a few microseconds of work, no lock to wait on) is placed on
// the processor of the thread that hands it over: that thread is about to
// wait for its next event, and a wake-up that lands on its own processor
// costs a fraction of one that has to reach another. At most one such bound
// job runs on a processor at a time, so a busy processor does not pile them
// up; any other job goes wherever the scheduler puts it. A bound thread
// waits for the handing thread to wait rather than preempt it. An idle
// thread keeps its placement: a job takes an idle thread that already runs
// where the job is to run, so that a thread's processors are set again
// only when none fits, not each time jobs from many processors interleave.
class BlockingPool {
 public:
  enum class JobSize {
    Long,   // may take long or wait on a lock: runs anywhere
    Short,  // is over in microseconds: runs where it was asked, when it can
  };

  // Room for a job's captures without an allocation: the request handlers'
  // jobs carry their parameters and two shared pointers.
  using Job = InlineFunction<void(), 160>;
  // Told why a job could not run at all: no thread could be started for it
  // and none is left to take it from the queue.
  using Failure = InlineFunction<void(std::string description), 48>;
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
  void submit(Job job, Failure on_failure, JobSize size = JobSize::Long);

  // Blocks until no job is queued or running.
  void wait_idle();
  // Refuses new jobs, lets queued and running ones finish, joins every
  // thread. Never to be called from a job: it would wait for itself.
  void shutdown();

  // Threads that are running a job or waiting for one.
  std::size_t thread_count() const;

 private:
  // A placement: no processor of its own, the pool's whole set.
  static constexpr int UNBOUND = -1;

  struct Task {
    Job job;
    Failure on_failure;
  };
  struct Worker;

  void worker(Worker& self);
  // Waits on the thread's own word for a job, shutdown or the end of its
  // keep-alive; false when the thread is to leave.
  bool await_task(Worker& self);
  void start(Worker& fresh);
  // Whether a job may be bound to `cpu`: one the process may run on, with
  // no bound job running there now.
  bool bindable_locked(int cpu) const;
  // Gives `task`, placed on `cpu`, to an idle thread, which the caller
  // places and wakes with hand_over once unlocked, or queues it for the next
  // thread that finishes a job and returns null.
  Worker* dispatch_locked(Task& task, int cpu = UNBOUND);
  // Sets the processors of an idle worker that was just taken off the
  // stack for a job placed on `cpu`; unlocked, before its hand-over.
  void place(Worker& worker, int cpu) const;
  static void hand_over(Worker& worker, std::uint32_t word);
  // An idle thread that already runs where `cpu` asks, the one that went
  // idle last among them, so that its processors need not be set again;
  // failing that, one to be placed anew.
  Worker* pop_idle_locked(int cpu = UNBOUND);
  void push_idle_locked(Worker& worker);
  void unlink_idle_locked(Worker& worker);
  // The top of the idle workers placed on `cpu` (or UNBOUND).
  Worker*& idle_placed_at(int cpu);
  void leave_locked(Worker& worker);
  void settle_locked();
  // Joins the threads of `left` and keeps their workers for reuse.
  void join(std::vector<Worker*> left);

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const ThreadStarter start_thread_;

  mutable std::mutex mutex_;
  // Idle threads, the one that went idle last on top: it is the likeliest
  // to be still awake, and the ones below it are left to time out.
  Worker* idle_top_ = nullptr;
  // Jobs that found every thread busy and no room for another thread.
  std::deque<Task> queue_;
  // Threads started or being started, until they leave.
  std::size_t threads_ = 0;
  // Threads whose std::thread has not yet come back to their submitter.
  std::size_t starting_ = 0;
  // Threads between the end of a job and their next look at the queue;
  // raised without the lock. A job handed over meanwhile is left to one of
  // them, so a client whose job is over (its captures released) and who
  // hands over the next at once never makes the pool start a thread.
  std::atomic<std::size_t> finishing_{0};
  // Jobs queued or running.
  std::size_t in_flight_ = 0;
  // Only wait_idle and shutdown sleep on this, and it is notified only while one waits.
  std::condition_variable settled_;
  std::size_t settle_waiters_ = 0;
  // Every worker ever made, at most one per thread that ran at once. A
  // worker outlives its thread and is reused by a later one: a wake-up that
  // comes late only touches a word that is still there.
  std::vector<std::unique_ptr<Worker>> workers_;
  // Workers whose thread has left and is still to be joined.
  std::vector<Worker*> finished_;
  // Workers without a thread, ready for the next one.
  std::vector<Worker*> spare_;
  bool stopping_ = false;
  // The processors the process may run on, as it started: an unbound job's.
  cpu_set_t allowed_;
  // Processors that have a bound job running now.
  cpu_set_t bound_;
  // The idle workers of each placement, UNBOUND first, then each processor
  // the process may run on: the last one that went idle on top. A worker
  // keeps its placement while idle, so that the next short job from the
  // same processor finds it there without setting its processors again.
  std::vector<Worker*> idle_by_placement_;
};

// The process-wide pool that ping, start and stop run on. Created on first
// use, never destroyed; main shuts it down before exit.
BlockingPool& blocking_pool();

}  // namespace velora
