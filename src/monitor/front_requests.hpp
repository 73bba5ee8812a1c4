#pragma once
// What the monitor does with each record its front sends: the front is read
// as the owner's to command, so each record is checked as an owner's request
// would be, and anything else ends the front.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "monitor/front_outbox.hpp"
#include "monitor/request_bound.hpp"
#include "shared/reply.hpp"
#include "support/result.hpp"

namespace velora::monitor {

class FrontRequests {
 public:
  // Replies go to `outbox`, from the blocking pool's threads; each start or
  // stop on the pool holds a place of `bound` until it is over.
  explicit FrontRequests(std::shared_ptr<FrontOutbox> outbox,
                         RequestBound& bound = monitor_request_bound())
      : outbox_(std::move(outbox)), state_(std::make_shared<State>(bound)) {}

  enum class Handled { Ready, Request, Log };

  // Reads one datagram of the front's: a start or stop goes to the blocking
  // pool (its reply to the outbox once done), a log line to the log. An
  // error is what makes the record one no sound front sends: a malformed
  // record, a log line with a line break or a control (front_log.hpp), a
  // second readiness, more than MAX_REQUESTS_IN_FLIGHT requests unanswered
  // (their replies count until the channel has taken them). A stop with
  // nothing to wait for is answered at once, on the calling thread.
  Result<Handled> handle(std::string_view bytes);

  // Whether the loop may read the next record now: while the monitor's
  // bound is full (other fronts' jobs count until they end) the record
  // waits in the channel, and the outbox's wake says when to look again.
  // A front at its own bound is read, to be refused.
  bool may_read();

  // The front was refused: its starts and stops not yet begun are dropped
  // and never reach the Core; each gives its place back.
  void refused();

 private:
  struct State {
    explicit State(RequestBound& shared) : bound(shared) {}
    std::atomic<std::size_t> in_flight{0};
    std::atomic<bool> dropped{false};
    RequestBound& bound;
  };
  using Failure = Reply (*)(const std::string& description);
  struct Answer;
  Result<void> check_room();
  template <class Run>
  Result<Handled> submit(std::uint64_t request_id, Run run, Failure failure, bool short_job);

  std::shared_ptr<FrontOutbox> outbox_;
  std::shared_ptr<State> state_;
  bool ready_seen_ = false;
};

}  // namespace velora::monitor
