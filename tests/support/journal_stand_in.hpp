#pragma once

// A stand-in for the system journal's socket in a sandbox: a datagram socket
// bound at /run/systemd/journal/socket, with the queue length of a systemd
// host, that reads only when its owner asks it to. Its entries are read as
// the journal's native protocol sends them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/unique_fd.hpp"

namespace velora::test {

inline constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";
// A systemd host's datagram queue length; the kernel's default is far shorter.
inline constexpr int JOURNAL_QUEUE_LENGTH = 512;

class JournalStandIn {
 public:
  // Binds the socket in the mount namespace of `process_in_sandbox` (its pid
  // as this process sees it). The queue length is a setting of the network
  // namespace, and the host's is not ours to change: the socket is made in
  // a network namespace of its own, which a socket bound at a path does not
  // need to share with its peers.
  explicit JournalStandIn(pid_t process_in_sandbox);

  // Empty once the socket is there; else what went wrong.
  const std::string& failure() const { return failure_; }

  struct Entry {
    std::string message;
    std::string priority;
    std::string source;    // ZORV_SOURCE
    std::string core_pid;  // ZORV_CORE_PID, empty when the entry has none
  };
  // The next entry, or nothing when none comes within the timeout.
  std::optional<Entry> next(std::chrono::milliseconds timeout);

 private:
  UniqueFd socket_;
  std::string failure_;
};

}  // namespace velora::test
