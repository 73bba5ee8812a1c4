// The location fields libsystemd would add name this file for every line.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include "monitor/system/journal_forward.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "monitor/system/journal_queue.hpp"

namespace velora {

namespace {

template <class Number>
bool parse_decimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

iovec field(const std::string& text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

// Never destroyed: its thread may still be sending while the process exits.
JournalQueue& journal_queue() {
  static JournalQueue* const queue =
      new JournalQueue(&send_to_journal, JOURNAL_QUEUE_LINES, JOURNAL_QUEUE_BYTES);
  return *queue;
}

std::atomic<bool> forwarding{false};

void queue_for_journal(const LogLine& line) { journal_queue().offer(line); }

}  // namespace

bool journal_stream_matches(std::string_view journal_stream, dev_t device, ino_t inode) {
  auto colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long named_device = 0, named_inode = 0;
  return parse_decimal(journal_stream.substr(0, colon), named_device) &&
         parse_decimal(journal_stream.substr(colon + 1), named_inode) &&
         named_device == static_cast<unsigned long long>(device) &&
         named_inode == static_cast<unsigned long long>(inode);
}

bool send_to_journal(const LogLine& line) {
  // The text goes as bytes of its own field: a '%' or a NUL in a Core's line
  // stays what it is.
  std::string message = "MESSAGE=";
  message.append(line.text);
  std::string priority = "PRIORITY=" + std::to_string(static_cast<int>(line.priority));
  std::string source = line.source == LogSource::Core    ? "ZORV_SOURCE=core"
                       : line.source == LogSource::Front ? "ZORV_SOURCE=front"
                                                         : "ZORV_SOURCE=helper";
  std::string identifier = line.source == LogSource::Core ? "SYSLOG_IDENTIFIER=ZorvCore"
                                                          : "SYSLOG_IDENTIFIER=VeloraHelperService";
  std::string core_pid = "ZORV_CORE_PID=" + std::to_string(line.core_pid);
  // A Core line carries its pid as SYSLOG_PID; the journal still records the
  // sender, the helper, as its trusted _PID.
  std::string syslog_pid = "SYSLOG_PID=" + std::to_string(line.core_pid);
  iovec fields[] = {field(message),    field(priority), field(source),
                    field(identifier), field(core_pid), field(syslog_pid)};
  const int count = line.core_pid <= 0 ? 4 : line.source == LogSource::Core ? 6 : 5;
  return sd_journal_sendv(fields, count) >= 0;
}

bool forward_logs_to_journal() {
  const char* journal_stream = std::getenv("JOURNAL_STREAM");
  if (journal_stream == nullptr) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  if (!journal_stream_matches(journal_stream, st.st_dev, st.st_ino)) return false;
  if (forwarding) return true;
  try {
    JournalQueue& queue = journal_queue();
    std::thread([&queue] { queue.run(); }).detach();
  } catch (...) {
    // Without its thread the journal gets nothing; the buffer still has every line.
    return false;
  }
  forwarding = true;
  set_log_sink(&queue_for_journal);
  return true;
}

bool journal_forwarding() { return forwarding; }

bool flush_journal(std::chrono::steady_clock::time_point deadline) {
  return !forwarding || journal_queue().flush(deadline);
}

}  // namespace velora
