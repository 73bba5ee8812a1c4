#pragma once
// The front's end of its channel to the monitor: starts and stops go there
// and their replies come back, the front's own log lines go there, and every
// line the monitor's log buffer takes comes here, into the front's copy that
// GET /logs reads.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/exchange.hpp"
#include "shared/log_buffer.hpp"
#include "shared/params.hpp"
#include "support/result.hpp"

namespace velora::front {

class MonitorLink {
 public:
  // `channel` stays open for the process's life; the link does not own it.
  explicit MonitorLink(int channel) : channel_(channel) {}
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
  struct Waiting {
    std::string record;
    std::uint64_t id;
    http::Done done;
  };

  // Under mutex_: sends the encoded record, or answers `done` with
  // `failure` when it could not be encoded.
  void forward_locked(Result<std::string> record, std::uint64_t id, http::Done done,
                      http::Reply (*failure)(const std::string& description));
  void send_locked(Waiting waiting);
  void read_records();
  void deliver(std::uint64_t id, http::Reply reply);

  const int channel_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, http::Done> in_flight_;
  std::deque<Waiting> held_back_;
  std::thread reader_;
};

}  // namespace velora::front
