#pragma once
// The front's standard error, read by the monitor: a pipe whose lines are
// logged as the front's (front_log.hpp), each cut to LOG_LINE_LIMIT as a
// Core's are and with the characters that read as more than text written
// out, never passed on as they are. Until the front accepts, what it wrote
// is also kept, for the report of a front that failed to start.

#include <cstddef>
#include <string>

#include "support/line_splitter.hpp"
#include "support/unique_fd.hpp"

namespace velora::monitor {

// The most of a front's output before it accepts that is kept for its report.
inline constexpr std::size_t FRONT_REPORT_LIMIT = 64 * 1024;
// The most one read_available() reads: the loop's other work comes between.
inline constexpr std::size_t FRONT_OUTPUT_READ = 64 * 1024;

class FrontOutput {
 public:
  // `pipe` is the reading end, made non-blocking here.
  explicit FrontOutput(UniqueFd pipe);
  FrontOutput(FrontOutput&&) = default;

  // What to poll for POLLIN; -1 once the pipe has ended.
  int fd() const { return pipe_.get(); }

  // Reads what is there, up to FRONT_OUTPUT_READ, and logs each whole line;
  // at the pipe's end, the rest too, and the pipe is closed.
  void read_available();

  // After the front's end: what it wrote is in the pipe already, so at most
  // one pipe's worth is read; then the last line, whole or not.
  void drain();

  // The front accepts: its output is no longer kept for a report.
  void stop_keeping() { keeping_ = false, kept_ = std::string(); }
  // What the front wrote before it accepted, its controls but the line feed
  // written out, up to FRONT_REPORT_LIMIT.
  std::string early_report() const;
  // For a front that ended before it accepted: its report goes to the
  // monitor's standard error, ahead of the monitor's own, unless that is the
  // journal's stream, where the front's lines are already.
  void show_early_report() const;

 private:
  // False at the end of the pipe or a failed read; true when it would block.
  bool read_once(std::size_t most, std::size_t& got);
  void take(std::string_view bytes);
  void end();

  UniqueFd pipe_;
  LineSplitter splitter_;
  bool keeping_ = true;
  std::string kept_;
};

}  // namespace velora::monitor
