#pragma once
// What a front's lines become in the monitor's log: the front's own, never
// more severe than an error (the priorities a front can name stop there),
// marked ZORV_SOURCE=front in the journal, and bounded in bytes a second
// (front_log_bound.hpp) across the channel's log records and the front's
// standard error. Past the bound a line is dropped; the next that is taken,
// or the front's end, is preceded by the monitor's count of them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/log_buffer.hpp"

namespace velora::monitor {

// Why a log record's text (as UTF-8) is one no sound front sends, or
// nothing: a line break or a NUL, or another character that a terminal or
// the journal takes as more than text: a C0 control but the tab, DEL, a C1
// control, U+2028 or U+2029.
std::optional<std::string> refused_log_text(std::string_view text);

// The text (as UTF-8) with each of those characters written out: \xNN for
// a C0 control or DEL, \uNNNN for the others.
std::string escape_controls(std::string_view text);

// "Helper dropped N log lines of its front".
std::string dropped_front_lines_note(std::size_t count);

// A line of a log record, which the front's copy of the log has already.
void log_front_record(std::string text, LogPriority priority);
// A line of the front's standard error, logged as an error.
void log_front_output_line(std::string text);
// The count of what was dropped and not yet told, at the front's end.
void report_dropped_front_lines();

}  // namespace velora::monitor
