#pragma once
// The front's end of its channel to the monitor: starts and stops go there
// and their replies come back, the front's own log lines go there, and every
// line the monitor's log buffer takes comes here, into the front's copy that
// GET /logs reads.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel/records.hpp"
#include "http/exchange.hpp"
#include "shared/log_buffer.hpp"
#include "shared/params.hpp"
#include "support/result.hpp"

namespace velora::front {

class MonitorLink {
 public:
  // `channel` stays open for the process's life; the link does not own it.
  explicit MonitorLink(int channel);
  MonitorLink(const MonitorLink&) = delete;
  MonitorLink& operator=(const MonitorLink&) = delete;

  // Starts the thread that reads the monitor's records. When the channel
  // ends or the monitor sends what it never would, the front is of no more
  // use: the process ends at once.
  Result<void> start();

  // Tells the monitor that the front accepts.
  Result<void> send_ready();

  // Hands a start or stop to the monitor; `done` gets its reply, from the
  // reading thread. Beyond MAX_REQUESTS_IN_FLIGHT unanswered, requests wait
  // here, in order, for earlier replies.
  void forward_start(StartParams params, http::Done done);
  void forward_stop(StopParams params, http::Done done);

  // The log sink of the front: every line it logs goes to the monitor too.
  static void send_log_line(const LogLine& line);
  // The link whose channel send_log_line uses; set once, before logging.
  static void set_log_link(MonitorLink* link);

 private:
  using FailureReply = http::Reply (*)(const std::string& description);
  using Encode = std::function<Result<std::string>(std::uint64_t id)>;
  // One request sent and not yet answered. The request's id names its slot,
  // so that a reply finds its Done without a search or an allocation.
  struct Slot {
    std::uint64_t id = 0;  // 0 while free
    http::Done done;
  };
  // A request that found every slot taken.
  struct Held {
    Encode encode;
    http::Done done;
    FailureReply failure;
  };
  static constexpr unsigned SLOT_BITS = 8;
  static_assert(channel::MAX_REQUESTS_IN_FLIGHT == std::size_t{1} << SLOT_BITS);

  // Takes a slot and sends the record encoded under its id, or holds the
  // request back while every slot is taken. The send holds no lock: I/O
  // threads that forward at once do not wait for each other's sends.
  template <class EncodeRecord>
  void forward(EncodeRecord encode, http::Done done, FailureReply failure);
  template <class EncodeRecord>
  void send(std::uint64_t id, const EncodeRecord& encode, FailureReply failure);
  // Under mutex_: a free slot for `done`, and the id that names it.
  std::uint64_t take_slot_locked(http::Done done);
  // Frees the slot of `id` and gives its Done, or an empty one for an id
  // that names no request; what was held back now gets the slots freed,
  // in `ready`, to be sent unlocked.
  http::Done release(std::uint64_t id, std::vector<std::pair<std::uint64_t, Held>>& ready);
  void read_records();
  void deliver(std::uint64_t id, http::Reply reply);

  const int channel_;
  std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::array<Slot, channel::MAX_REQUESTS_IN_FLIGHT> slots_;
  std::vector<std::size_t> free_slots_;
  // In order: each is encoded and sent when a reply frees a slot.
  std::deque<Held> held_back_;
  std::thread reader_;
};

}  // namespace velora::front
