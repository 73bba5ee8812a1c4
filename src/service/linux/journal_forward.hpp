#pragma once

#include <sys/types.h>

#include <string_view>

#include "service/hub/log_buffer.hpp"

namespace velora {

// True when JOURNAL_STREAM ("DEVICE:INODE", both decimal, as the service
// manager sets it) names exactly this device and inode.
bool journal_stream_matches(std::string_view journal_stream, dev_t device, ino_t inode);

// When standard error is the system journal's stream (JOURNAL_STREAM names
// fd 2), installs a log sink that sends every log line to the journal as well,
// with its priority and fields to filter on: ZORV_SOURCE=helper or core, and
// ZORV_CORE_PID where a Core is concerned. Returns whether it did; otherwise
// nothing is written anywhere beyond the log buffer.
bool forward_logs_to_journal();

// The sink itself: one journal entry for one line, its text unchanged.
void send_to_journal(const LogLine& line);

}  // namespace velora
