#pragma once

#include <chrono>
#include <cstddef>

namespace velora::monitor {

// What a front's log lines may cost the monitor, both routes together (its
// channel's log records and its standard error): a ping's mismatch line at
// the highest rate the owner's requests reach fits with room to spare, and
// lines of 64 KiB come to less than a gigabyte a minute.
inline constexpr std::size_t FRONT_LOG_BYTES_PER_SECOND = 16'000'000;
// A front that was quiet may spend this much at once.
inline constexpr std::size_t FRONT_LOG_BURST_BYTES = FRONT_LOG_BYTES_PER_SECOND;

// A budget of bytes that fills at a fixed rate up to its burst, read against
// the time the caller gives: it never needs a timer, a quiet front costs
// nothing. A line costs its bytes and one for its end.
class FrontLogBound {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts full at `start`.
  FrontLogBound(std::size_t bytes_per_second, std::size_t burst_bytes, Clock::time_point start)
      : rate_(static_cast<double>(bytes_per_second)),
        burst_(static_cast<double>(burst_bytes)),
        budget_(burst_),
        last_(start) {}

  // Whether a line of `bytes` fits at `now`; a line that does not is
  // counted and costs nothing.
  bool admit(std::size_t bytes, Clock::time_point now);

  // The lines refused since the last call.
  std::size_t take_dropped();

 private:
  double rate_;
  double burst_;
  double budget_;
  Clock::time_point last_;
  std::size_t dropped_ = 0;
};

}  // namespace velora::monitor
