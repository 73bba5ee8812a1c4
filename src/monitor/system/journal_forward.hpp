#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "shared/log_buffer.hpp"

namespace velora {

// What may wait for the journal at once: lines beyond it, or beyond these
// bytes of text, are dropped and counted (the log buffer still keeps them).
inline constexpr std::size_t JOURNAL_QUEUE_LINES = 1024;
inline constexpr std::size_t JOURNAL_QUEUE_BYTES = 4 * 1024 * 1024;

// True when JOURNAL_STREAM ("DEVICE:INODE", both decimal, as the service
// manager sets it) names exactly this device and inode.
bool journal_stream_matches(std::string_view journal_stream, dev_t device, ino_t inode);

// When standard error is the system journal's stream (JOURNAL_STREAM names
// fd 2), starts the thread that sends every log line to the journal as well,
// with its priority and fields to filter on: ZORV_SOURCE=helper, front or
// core, and ZORV_CORE_PID where a Core is concerned, and installs the log sink that
// hands the lines to it. Returns whether it did; otherwise nothing is
// written anywhere beyond the log buffer.
bool forward_logs_to_journal();

// Whether forward_logs_to_journal() has started sending the lines.
bool journal_forwarding();

// Waits until the lines logged so far have gone to the journal, or until the
// deadline: a journal that does not read keeps them, not the caller. True
// when nothing is left (or nothing is forwarded).
bool flush_journal(std::chrono::steady_clock::time_point deadline);

// One journal entry for one line, its text unchanged; false when the journal
// did not take it. Blocks while the journal's queue is full.
bool send_to_journal(const LogLine& line);

}  // namespace velora
