#include "monitor/front_requests.hpp"

#include <string>
#include <utility>
#include <variant>

#include "channel/records.hpp"
#include "monitor/core/core_start.hpp"
#include "monitor/core/core_stop.hpp"
#include "monitor/front_log.hpp"
#include "monitor/reply_encoding.hpp"
#include "shared/log_buffer.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"
#include "support/blocking_pool.hpp"
#include "support/utf8.hpp"

namespace velora::monitor {
namespace {

LogPriority priority_of(channel::Priority priority) {
  switch (priority) {
    case channel::Priority::Error:
      return LogPriority::Error;
    case channel::Priority::Warning:
      return LogPriority::Warning;
    case channel::Priority::Info:
      break;
  }
  return LogPriority::Info;
}

}  // namespace

// What a job ends with, on a pool thread: its reply queued, then its places
// given back. Small enough for the pool's failure callback to hold.
struct FrontRequests::Answer {
  std::shared_ptr<FrontOutbox> outbox;
  std::shared_ptr<State> state;
  std::uint64_t request_id;
  Failure failure;

  void operator()(const Reply& reply) const {
    // Queued first, so that the reply counts all along.
    outbox->push_reply(encode_reply(request_id, reply, failure));
    release();
  }
  void release() const {
    --state->in_flight;
    state->bound.release();
  }
};

template <class Run>
Result<FrontRequests::Handled> FrontRequests::submit(std::uint64_t request_id, Run run,
                                                     Failure failure, bool short_job) {
  if (auto full = check_room(); !full) return std::move(full).error();
  // may_read() lets a record in only with a place free, or with the front
  // at its own bound, which check_room has just refused.
  if (!state_->bound.take()) return Error("the monitor's bound on starts and stops is full");
  ++state_->in_flight;
  Answer answer{outbox_, state_, request_id, failure};
  auto job = [answer, run = std::move(run)] {
    if (answer.state->dropped.load()) return answer.release();
    answer(run());
  };
  auto failed = [answer](std::string description) { answer(answer.failure(description)); };
  blocking_pool().submit(std::move(job), std::move(failed),
                         short_job ? BlockingPool::JobSize::Short : BlockingPool::JobSize::Long);
  return Handled::Request;
}

bool FrontRequests::may_read() {
  if (state_->in_flight.load() + outbox_->replies_waiting() >= channel::MAX_REQUESTS_IN_FLIGHT) {
    return true;
  }
  return state_->bound.has_room(outbox_);
}

void FrontRequests::refused() { state_->dropped.store(true); }

// A reply counts until the channel has taken it: a front that sends and
// never reads holds no more of the monitor's memory than the bound.
Result<void> FrontRequests::check_room() {
  if (state_->in_flight.load() + outbox_->replies_waiting() >= channel::MAX_REQUESTS_IN_FLIGHT) {
    return Error("more than " + std::to_string(channel::MAX_REQUESTS_IN_FLIGHT) +
                 " starts and stops unanswered");
  }
  return {};
}

Result<FrontRequests::Handled> FrontRequests::handle(std::string_view bytes) {
  auto record = channel::read_front_record(bytes);
  if (!record) return std::move(record).error();
  if (std::holds_alternative<channel::ReadyRecord>(*record)) {
    if (ready_seen_) return Error("the front said twice that it accepts");
    ready_seen_ = true;
    return Handled::Ready;
  }
  if (auto* start = std::get_if<channel::StartRecord>(&*record)) {
    StartParams params{std::move(start->address), std::move(start->session_id)};
    return submit(
        start->request_id, [params = std::move(params)] { return start_request(params); },
        start_task_failed, false);
  }
  if (auto* stop = std::get_if<channel::StopRecord>(&*record)) {
    StopParams params{std::move(stop->session_id)};
    // A stop with nothing to wait for is over in microseconds: answered
    // here, it costs the front's request no hand-over to a pool thread and
    // back. One that finds a Core waits for it to end, on the pool.
    if (auto reply = stop_at_once(params)) {
      if (auto full = check_room(); !full) return std::move(full).error();
      // On the loop's own thread, which sends it before it waits again.
      outbox_->push_reply(encode_reply(stop->request_id, *reply, stop_task_failed), false);
      return Handled::Request;
    }
    return submit(
        stop->request_id, [params = std::move(params)] { return stop_request(params); },
        stop_task_failed, false);
  }
  auto& line = std::get<channel::LogRecord>(*record);
  // One entry is one line of text: one that would read as more in the
  // journal, in GET /logs or on a terminal is not one the front's code writes.
  std::string text = lossy_utf8(line.text);
  if (auto refused = refused_log_text(text)) return Error(std::move(*refused));
  log_front_record(std::move(text), priority_of(line.priority));
  return Handled::Log;
}

}  // namespace velora::monitor
