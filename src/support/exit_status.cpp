/*
 * Turns a wait status into text, testing for a normal exit first and then for death by a signal,
 * whose name comes from a table lookup.
 */
#include "support/exit_status.hpp"

#include <sys/wait.h>

#include <array>

namespace velora {

std::string_view signal_name(int signal) {
  // The empty first entry makes a signal's number its index.
  static constexpr std::array<std::string_view, 32> NAMES = {
      "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS"};
  if (signal < 1 || signal > 31) return {};
  return NAMES[static_cast<std::size_t>(signal)];
}

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    // Status 139 holds signal 11 and the core flag 128, giving "signal: 11 (SIGSEGV) (core
    // dumped)"; signal 34 has no name here, so without a core dump it gives "signal: 34".
    std::string text = "signal: " + std::to_string(signal);
    std::string_view name = signal_name(signal);
    if (!name.empty()) {
      text += " (";
      text += name;
      text += ')';
    }
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Stopped or continued states are never collected: waits ask for exits only.
  return "exit status: unknown";
}

}  // namespace velora
