#pragma once

// The soak's phase of clients that never read: many connections pipeline
// GET /logs over HTTP/1.1 and HTTP/2 and leave every reply unread, while
// another client must be answered at once.

#include <sys/types.h>

#include <string>

namespace velora::soak {

struct NonReadingPlan {
  int connections = 2000;  // half of them HTTP/1.1, half HTTP/2
  std::size_t bytes_each = 64 * 1024;
};

struct NonReadingReport {
  int opened = 0;
  bool settled = false;   // the service stopped taking their requests
  long answered_us = -1;  // another client's answer; -1 when none came
  std::string problem;
};

// Inside the sandbox as the owner; `service` is the service's pid there.
// The connections are closed before it returns.
std::string run_non_reading(const NonReadingPlan& plan, pid_t service);
NonReadingReport decode_non_reading(const std::string& bytes);

}  // namespace velora::soak
