#include "monitor/front_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "monitor/front_log.hpp"
#include "monitor/system/journal_forward.hpp"
#include "shared/log_buffer.hpp"
#include "support/utf8.hpp"

namespace velora::monitor {
namespace {

void log_output_line(std::string_view held, std::size_t dropped) {
  // Written out before the cut, so that the entry keeps to the limit.
  log_front_output_line(bounded_entry(escape_controls(lossy_utf8(held)), dropped, LOG_LINE_LIMIT));
}

}  // namespace

FrontOutput::FrontOutput(UniqueFd pipe)
    : pipe_(std::move(pipe)), splitter_(LOG_LINE_LIMIT, &log_output_line) {
  // A descriptor that stays blocking costs only a read that waits for the
  // next line: nothing is lost.
  if (int flags = ::fcntl(pipe_.get(), F_GETFL); flags >= 0) {
    (void)::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

bool FrontOutput::read_once(std::size_t most, std::size_t& got) {
  char buffer[8192];
  got = 0;
  while (true) {
    ssize_t n = ::read(pipe_.get(), buffer, std::min(most, sizeof buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    got = static_cast<std::size_t>(n);
    take(std::string_view(buffer, got));
    return true;
  }
}

void FrontOutput::read_available() {
  std::size_t left = FRONT_OUTPUT_READ;
  while (pipe_ && left > 0) {
    std::size_t got = 0;
    if (!read_once(left, got)) {
      end();
      return;
    }
    if (got == 0) return;
    left -= got;
  }
}

void FrontOutput::drain() {
  if (!pipe_) return;
  int capacity = ::fcntl(pipe_.get(), F_GETPIPE_SZ);
  std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
  while (left > 0) {
    std::size_t got = 0;
    if (!read_once(left, got) || got == 0) break;
    left -= got;
  }
  end();
}

void FrontOutput::take(std::string_view bytes) {
  if (keeping_ && kept_.size() < FRONT_REPORT_LIMIT) {
    kept_.append(bytes.substr(0, FRONT_REPORT_LIMIT - kept_.size()));
  }
  splitter_.feed(bytes);
}

void FrontOutput::end() {
  pipe_.reset();
  splitter_.finish();
}

std::string FrontOutput::early_report() const {
  std::string report;
  std::size_t start = 0;
  while (start < kept_.size()) {
    std::size_t feed = std::min(kept_.find('\n', start), kept_.size());
    report += escape_controls(lossy_utf8(std::string_view(kept_).substr(start, feed - start)));
    if (feed < kept_.size()) report += '\n';
    start = feed + 1;
  }
  return report;
}

void FrontOutput::show_early_report() const {
  if (journal_forwarding()) return;
  const std::string report = early_report();
  std::string_view left = report;
  while (!left.empty()) {
    ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    // A standard error that takes nothing leaves the report to the log.
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace velora::monitor
