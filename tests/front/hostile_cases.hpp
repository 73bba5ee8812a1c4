#pragma once
// What the hostile helper image (hostile_front_main.cpp) and the tests that
// run it agree on: where a test leaves the cases for the next fronts, and the
// addresses and session id the cases name.

#include <cstddef>

namespace velora::test::hostile {

// One case name a line. A front started while the count below reads n plays
// line n; a front that finds no line n is the helper's own front.
inline constexpr const char* CASES_PATH = "/run/hostile/cases";
// The number of fronts started since a test last wrote it, in decimal with
// no line feed: every front advances it (as root, before its sandbox), the
// helper's own fronts too, so that a test sees when the front after the last
// case has started.
inline constexpr const char* STARTED_PATH = "/run/hostile/started";

// A socket of another user: a start naming it is well-formed, and answered.
inline constexpr const char* STRANGER_ADDRESS = "/tmp/ZorvSocket_2.sock";
// The owner's socket that every start of the flood names.
inline constexpr const char* FLOOD_ADDRESS = "/tmp/ZorvSocket_3.sock";
// The session of the starts the cases send.
inline constexpr const char* CASE_SESSION = "0123456789abcdef0123456789abcdef";
// A session no Core of the tests runs under.
inline constexpr const char* OTHER_CASE_SESSION = "fedcba9876543210fedcba9876543210";

// The line a front logs through the channel for each reply it gets:
// REPLY_REPORT, the request id, ": ", the status, a blank, the body.
inline constexpr const char* REPLY_REPORT = "Hostile front got reply ";

// The line a front that was handed a connection logs through the channel:
// TOOK_CONNECTION, then the connection's peer uid in decimal.
inline constexpr const char* TOOK_CONNECTION = "Hostile front took a connection of uid ";
// The line it logs once it has passed every descriptor it holds over that
// connection.
inline constexpr const char* PASSED_DESCRIPTORS = "Hostile front passed its descriptors";
// What the forging cases write to the front's standard output and error, as
// the unit's journal stream would read a priority: emergency, then error.
inline constexpr const char* FORGED_STDOUT = "<0>Hostile front forged on standard output";
inline constexpr const char* FORGED_STDERR = "<3>Helper front ended: signal: 11 (SIGSEGV)";
// How many lines of LOG_TEXT_CAPACITY bytes the flood sends through the
// channel: well past what the bound lets through at once.
inline constexpr std::size_t FLOOD_LINES = 1000;
// The flood's line, repeated to fill the record.
inline constexpr char FLOOD_FILL = 'f';

}  // namespace velora::test::hostile
