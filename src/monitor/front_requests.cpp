#include "monitor/front_requests.hpp"

#include <string>
#include <utility>
#include <variant>

#include "channel/records.hpp"
#include "monitor/core/core_start.hpp"
#include "monitor/core/core_stop.hpp"
#include "monitor/front_log.hpp"
#include "shared/log_buffer.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"
#include "support/blocking_pool.hpp"
#include "support/utf8.hpp"

namespace velora::monitor {
namespace {

// The start and stop replies are JSON; anything else a handler gave would
// be a fault of ours, and is sent as an error the front passes on.
channel::ReplyRecord reply_record(std::uint64_t request_id, const Reply& reply) {
  bool json = reply.headers.size() == 1 && reply.headers[0].first == "content-type" &&
              reply.headers[0].second == channel::content_type_text(channel::ContentType::Json);
  if (!json || reply.body_bytes().size() > channel::REPLY_BODY_CAPACITY) {
    auto error = error_response("internalError", "unhandled Helper reply", 500);
    return channel::ReplyRecord{request_id, error.status, channel::ContentType::Json,
                                std::move(error.body)};
  }
  return channel::ReplyRecord{request_id, reply.status, channel::ContentType::Json,
                              std::string(reply.body_bytes())};
}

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

template <class Run>
Result<FrontRequests::Handled> FrontRequests::submit(std::uint64_t request_id, Run run,
                                                     Failure failure, bool short_job) {
  if (auto full = check_room(); !full) return std::move(full).error();
  ++state_->in_flight;
  auto answer = [outbox = outbox_, state = state_, request_id](const Reply& reply) {
    auto record = channel::encode(reply_record(request_id, reply));
    // Queued first, so that the reply counts all along.
    if (record) outbox->push_reply(std::move(*record));
    --state->in_flight;
  };
  auto job = [answer, run = std::move(run)] { answer(run()); };
  auto failed = [answer, failure](std::string description) { answer(failure(description)); };
  blocking_pool().submit(std::move(job), std::move(failed),
                         short_job ? BlockingPool::JobSize::Short : BlockingPool::JobSize::Long);
  return Handled::Request;
}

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
      auto encoded = channel::encode(reply_record(stop->request_id, *reply));
      // On the loop's own thread, which sends it before it waits again.
      if (encoded) outbox_->push_reply(std::move(*encoded), false);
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
