#pragma once

#include <string>
#include <string_view>

namespace velora {

// The standard name of signals 1 to 31 ("SIGKILL"), or empty.
std::string_view signal_name(int signal);

// How a process ended, from its wait status: "exit status: N",
// "signal: N (SIGNAME)", with " (core dumped)" appended where it applies.
std::string exit_status_text(int wait_status);

}  // namespace velora
