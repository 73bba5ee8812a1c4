#pragma once

// The soak's stalled-journal phase, on a service of its own whose standard
// error is the journal's stream and whose journal stops reading: requests
// and Core cycles are all answered meanwhile, no thread but the sender waits
// on the journal, the count of the missed lines arrives once the journal
// reads again, memory and threads come back, and SIGTERM ends the service
// at once while the journal is stalled again.

#include <chrono>
#include <string>
#include <vector>

namespace velora::soak {

struct JournalPhasePlan {
  std::chrono::seconds duration{20};
  std::string core_address;  // a socket the owner listens on
  std::string core_digest;   // what ping expects
  std::string core_script;   // the Core double's behaviour
  long rss_allowance_kib = 2048;
};

struct PhaseCheck {
  bool ok = false;
  std::string name;
  std::string detail;
};

// Runs the phase, printing its figures as it goes; returns its checks.
std::vector<PhaseCheck> run_stalled_journal_phase(const JournalPhasePlan& plan);

}  // namespace velora::soak
