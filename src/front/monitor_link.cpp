#include "front/monitor_link.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>
#include <variant>

#include "channel/records.hpp"
#include "channel/transport.hpp"
#include "shared/request_forms.hpp"

namespace velora::front {
namespace {

std::atomic<int> log_channel{-1};

http::Reply reply_of(channel::ReplyRecord record) {
  http::Reply reply;
  reply.status = record.status;
  reply.headers.emplace_back("content-type",
                             std::string(channel::content_type_text(record.content_type)));
  reply.body = std::move(record.body);
  return reply;
}

// Without the monitor the front can answer nothing that matters: it ends,
// and the monitor starts a fresh one.
[[noreturn]] void end_front(const std::string& why) {
  std::string line = "Helper front lost its monitor: " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

}  // namespace

Result<void> MonitorLink::start() {
  try {
    reader_ = std::thread([this] { read_records(); });
    reader_.detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("start the front's channel reader");
  }
  return {};
}

Result<void> MonitorLink::send_ready() {
  auto record = channel::encode(channel::ReadyRecord{});
  if (!record) return std::move(record).error();
  return channel::send_record(channel_, *record);
}

void MonitorLink::forward_start(StartParams params, http::Done done) {
  if (auto refused = start_form_refusal(params)) {
    done(std::move(*refused));
    return;
  }
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  forward_locked(channel::encode(channel::StartRecord{id, std::move(params.address),
                                                      std::move(params.session_id)}),
                 id, std::move(done), start_task_failed);
}

void MonitorLink::forward_stop(StopParams params, http::Done done) {
  if (auto refused = stop_form_refusal(params)) {
    done(std::move(*refused));
    return;
  }
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  forward_locked(channel::encode(channel::StopRecord{id, std::move(params.session_id)}), id,
                 std::move(done), stop_task_failed);
}

void MonitorLink::forward_locked(Result<std::string> record, std::uint64_t id, http::Done done,
                                 http::Reply (*failure)(const std::string& description)) {
  if (!record) {
    done(failure(record.error().message()));
    return;
  }
  send_locked(Waiting{std::move(*record), id, std::move(done)});
}

// Under mutex_. The monitor reads its channel at all times but while its
// own bound on starts and stops is full (a front that died leaves its
// starts running); a send waits as long as that, when the channel is full.
void MonitorLink::send_locked(Waiting waiting) {
  if (in_flight_.size() >= channel::MAX_REQUESTS_IN_FLIGHT) {
    held_back_.push_back(std::move(waiting));
    return;
  }
  auto sent = channel::send_record(channel_, waiting.record);
  if (!sent) end_front(sent.error().message());
  in_flight_.emplace(waiting.id, std::move(waiting.done));
}

void MonitorLink::deliver(std::uint64_t id, http::Reply reply) {
  http::Done done;
  {
    std::lock_guard lock(mutex_);
    auto found = in_flight_.find(id);
    // A reply to nothing the front asked: the monitor would never send it.
    if (found == in_flight_.end()) end_front("a reply to no request");
    done = std::move(found->second);
    in_flight_.erase(found);
    while (!held_back_.empty() && in_flight_.size() < channel::MAX_REQUESTS_IN_FLIGHT) {
      Waiting next = std::move(held_back_.front());
      held_back_.pop_front();
      send_locked(std::move(next));
    }
  }
  done(std::move(reply));
}

void MonitorLink::read_records() {
  std::string buffer;
  while (true) {
    auto received = channel::receive_record(channel_, buffer);
    if (!received) end_front(received.error().message());
    if (!*received) end_front("the channel ended");
    auto record = channel::read_monitor_record(**received);
    if (!record) end_front(record.error().message());
    if (auto* reply = std::get_if<channel::ReplyRecord>(&*record)) {
      std::uint64_t id = reply->request_id;
      deliver(id, reply_of(std::move(*reply)));
    } else {
      append_log_entry(std::move(std::get<channel::LogRecord>(*record).text));
    }
  }
}

void MonitorLink::set_log_link(MonitorLink* link) {
  log_channel.store(link ? link->channel_ : -1, std::memory_order_release);
}

void MonitorLink::send_log_line(const LogLine& line) {
  int channel = log_channel.load(std::memory_order_acquire);
  if (channel < 0) return;
  auto record = channel::encode(
      channel::LogRecord{static_cast<channel::Priority>(line.priority), std::string(line.text)});
  // A line the record cannot carry stays in the front's copy only.
  if (record) (void)channel::send_record(channel, *record);
}

}  // namespace velora::front
