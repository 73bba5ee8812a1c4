#pragma once

// Clients that send requests and never read a reply, for the tests and the
// soak: what they send, and a holder that keeps many of them open.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"

namespace velora::test {

inline constexpr const char* LOGS_REQUEST = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";

// GET /logs over HTTP/1.1, again and again, up to `size` bytes.
std::string h1_logs_flood(std::size_t size);
// An HTTP/2 session that lets the server send as much as it likes (the
// largest windows), then asks GET /logs on `streams` streams at once (a
// session may have 128 open).
std::string h2_logs_flood(int streams = 128);

// One field of /proc/PID/status, in KiB; -1 when it cannot be read.
long status_kib(pid_t pid, const char* field);

// Connections to the service's socket, each sending its bytes as far as the
// service takes them in, none ever reading.
class NonReadingClients {
 public:
  // Raises the caller's soft descriptor limit to its hard one, connects
  // `count` times and gives every connection its bytes (bytes[i % size]).
  NonReadingClients(int count, std::vector<std::string> bytes);

  int opened() const { return static_cast<int>(open_.size()); }
  // Sends what the sockets take until none has taken more, and `watched`'s
  // peak resident memory has not moved, for `quiet`; false when that does
  // not happen before `timeout`.
  bool settle(pid_t watched, std::chrono::milliseconds quiet, std::chrono::seconds timeout);
  void close_all() { open_.clear(); }

 private:
  std::vector<std::string> bytes_;
  std::vector<UniqueFd> open_;
  std::vector<std::size_t> sent_;
};

}  // namespace velora::test
