#include "front/io_workers.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "support/allocator.hpp"
#include "support/error.hpp"

namespace velora {

namespace asio = boost::asio;

IoWorkers::~IoWorkers() { shut_down(); }

Result<void> IoWorkers::start(unsigned count) {
  try {
    for (unsigned i = 0; i < count; ++i) {
      Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
      // The event loop's own descriptors are made now, not on the first
      // connection a context happens to get: the service's descriptor
      // count stays what it was at start-up.
      { asio::steady_timer warm_up(worker.io); }
      std::lock_guard lock(worker.mutex);
      worker.thread = std::thread([this, &worker] { serve(worker, false); });
    }
  } catch (const boost::system::system_error& e) {
    shut_down();
    return Error::from_errno(e.code().value()).context("create helper runtime");
  } catch (const std::system_error& e) {
    shut_down();
    return Error::from_errno(e.code().value()).context("create helper runtime");
  }
  return {};
}

std::vector<asio::io_context*> IoWorkers::contexts() {
  std::vector<asio::io_context*> contexts;
  for (auto& worker : workers_) contexts.push_back(&worker->io);
  return contexts;
}

void IoWorkers::renew(std::function<void()> then) {
  bool under_way = false;
  if (workers_.empty() ||
      !renewal_under_way_.compare_exchange_strong(under_way, true, std::memory_order_acq_rel)) {
    return;
  }
  // Both are read by the threads that take over, after the posts below.
  after_renewal_ = std::move(then);
  renewing_.store(workers_.size(), std::memory_order_relaxed);
  for (auto& owned : workers_) {
    Worker& worker = *owned;
    // Posted, so that the handler running now and those before this one
    // finish on the old thread.
    asio::post(worker.io, [&worker] {
      std::lock_guard lock(worker.mutex);
      if (worker.stopping) return;
      worker.renewal_asked = true;
      worker.io.stop();
    });
  }
}

void IoWorkers::renewal_done() {
  if (renewing_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Every old thread has ended, and with it its cache: what is free now
  // is all the connections left behind.
  trim_allocator();
  std::function<void()> then = std::move(after_renewal_);
  after_renewal_ = nullptr;
  renewals_.fetch_add(1, std::memory_order_acq_rel);
  renewal_under_way_.store(false, std::memory_order_release);
  if (then) then();
}

void IoWorkers::serve(Worker& worker, bool renewed) {
  if (renewed) {
    std::thread predecessor;
    {
      // The old thread holds the lock until both handles are in place.
      std::lock_guard lock(worker.mutex);
      predecessor = std::move(worker.predecessor);
    }
    predecessor.join();
    // Most likely the arena of the thread just ended, its cache now back
    // in it: the top it left goes back before any work comes.
    release_arena_top();
    renewal_done();
  }
  while (true) {
    {
      std::lock_guard lock(worker.mutex);
      if (!worker.stopping) worker.io.restart();
    }
    // Returns only when the context is stopped: its work guard outlives
    // every connection.
    worker.io.run();

    {
      std::lock_guard lock(worker.mutex);
      if (worker.stopping) return;
      if (!worker.renewal_asked) continue;
      worker.renewal_asked = false;
      try {
        std::thread next([this, &worker] { serve(worker, true); });
        worker.predecessor = std::move(worker.thread);
        worker.thread = std::move(next);
        return;
      } catch (...) {
        // No thread to be had now (no memory, or the system's limit).
      }
    }
    // This thread goes on, and the renewal counts as done without its cache.
    renewal_done();
  }
}

void IoWorkers::shut_down() {
  for (auto& worker : workers_) {
    std::lock_guard lock(worker->mutex);
    worker->stopping = true;
    worker->work.reset();
    worker->io.stop();
  }
  for (auto& worker : workers_) {
    std::thread last;
    {
      std::lock_guard lock(worker->mutex);
      last = std::move(worker->thread);
    }
    // A thread that took over joins the one it replaced before it ends.
    if (last.joinable()) last.join();
  }
  workers_.clear();
}

}  // namespace velora
