#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace velora {

// The service's event loops: a number of I/O contexts, each run by exactly
// one thread of its own at any time.
//
// The allocator gives each thread a cache of the blocks it freed last, and
// only the thread's end returns that cache. Spread over a busy thread's
// arena, those few blocks keep a hundred kibibytes or more of pages resident
// long after the work is gone. So an idle service renews its threads: each
// context stops, a fresh thread takes it over and goes on where the old one
// left off, and once every old thread has ended the free pages go back to
// the system (see support/allocator.hpp).
class IoWorkers {
 public:
  IoWorkers() = default;
  ~IoWorkers();
  IoWorkers(const IoWorkers&) = delete;
  IoWorkers& operator=(const IoWorkers&) = delete;

  // Makes `count` (at least one) contexts and starts their threads.
  Result<void> start(unsigned count);

  std::vector<boost::asio::io_context*> contexts();

  // Has every context handed over to a fresh thread, then trims the
  // allocator and runs `then` (on a worker thread). Returns at once; a
  // renewal asked while one is under way is not repeated, and its `then`
  // is dropped. Work posted meanwhile waits for the new thread, in order.
  // Thread-safe, from any thread, a worker's own included, until
  // shut_down() begins.
  void renew(std::function<void()> then = {});

  // Renewals completed (every context on a fresh thread and the allocator
  // trimmed), for tests and figures.
  std::size_t renewals() const { return renewals_.load(std::memory_order_acquire); }

  // Stops every context and joins its thread, a renewal under way included.
  // Work still queued is dropped with the contexts.
  void shut_down();

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    // Guards the fields below and every stop and restart of `io`.
    std::mutex mutex;
    std::thread thread;       // the thread that runs `io` now
    std::thread predecessor;  // the one it replaced, until it joins it
    bool renewal_asked = false;
    bool stopping = false;
  };

  // The body of every worker thread; `renewed` when it took over from one.
  void serve(Worker& worker, bool renewed);
  void renewal_done();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<bool> renewal_under_way_{false};
  std::function<void()> after_renewal_;   // belongs to the renewal under way
  std::atomic<std::size_t> renewing_{0};  // contexts not yet on their fresh thread
  std::atomic<std::size_t> renewals_{0};
};

}  // namespace velora
