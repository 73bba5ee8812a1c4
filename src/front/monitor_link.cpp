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

MonitorLink::MonitorLink(int channel) : channel_(channel) {
  free_slots_.reserve(slots_.size());
  for (std::size_t index = slots_.size(); index > 0; --index) free_slots_.push_back(index - 1);
}

// The monitor reads its channel at all times but while its own bound on
// starts and stops is full (a front that died leaves its starts running);
// a send waits as long as that, when the channel is full.
template <class EncodeRecord>
void MonitorLink::forward(EncodeRecord encode, http::Done done, FailureReply failure) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (free_slots_.empty() || !held_back_.empty()) {
      held_back_.push_back(Held{Encode(std::move(encode)), std::move(done), failure});
      return;
    }
    id = take_slot_locked(std::move(done));
  }
  send(id, encode, failure);
}

template <class EncodeRecord>
void MonitorLink::send(std::uint64_t id, const EncodeRecord& encode, FailureReply failure) {
  auto record = encode(id);
  if (record) {
    auto sent = channel::send_record(channel_, *record);
    if (!sent) end_front(sent.error().message());
    return;
  }
  // Never sent: its slot is free again at once.
  std::vector<std::pair<std::uint64_t, Held>> ready;
  http::Done done = release(id, ready);
  for (auto& [next_id, held] : ready) send(next_id, held.encode, held.failure);
  done(failure(record.error().message()));
}

void MonitorLink::forward_start(StartParams params, http::Done done) {
  if (auto refused = start_form_refusal(params)) {
    done(std::move(*refused));
    return;
  }
  forward(
      [params = std::move(params)](std::uint64_t id) {
        return channel::encode(channel::StartRecord{id, params.address, params.session_id});
      },
      std::move(done), start_task_failed);
}

void MonitorLink::forward_stop(StopParams params, http::Done done) {
  if (auto refused = stop_form_refusal(params)) {
    done(std::move(*refused));
    return;
  }
  forward(
      [session_id = std::move(params.session_id)](std::uint64_t id) {
        return channel::encode(channel::StopRecord{id, session_id});
      },
      std::move(done), stop_task_failed);
}

std::uint64_t MonitorLink::take_slot_locked(http::Done done) {
  std::size_t index = free_slots_.back();
  free_slots_.pop_back();
  // The slot in the low bits, a count above them: never 0, and no two
  // requests of the process's life share an id.
  std::uint64_t id = (++sequence_ << SLOT_BITS) | index;
  slots_[index] = Slot{id, std::move(done)};
  return id;
}

http::Done MonitorLink::release(std::uint64_t id,
                                std::vector<std::pair<std::uint64_t, Held>>& ready) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[id & (slots_.size() - 1)];
  if (slot.id != id) return {};
  http::Done done = std::move(slot.done);
  slot = Slot{};
  free_slots_.push_back(id & (slots_.size() - 1));
  while (!held_back_.empty() && !free_slots_.empty()) {
    Held next = std::move(held_back_.front());
    held_back_.pop_front();
    std::uint64_t next_id = take_slot_locked(std::move(next.done));
    ready.emplace_back(next_id, std::move(next));
  }
  return done;
}

void MonitorLink::deliver(std::uint64_t id, http::Reply reply) {
  std::vector<std::pair<std::uint64_t, Held>> ready;
  http::Done done = release(id, ready);
  // A reply to nothing the front asked: the monitor would never send it.
  if (!done) end_front("a reply to no request");
  for (auto& [next_id, held] : ready) send(next_id, held.encode, held.failure);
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
