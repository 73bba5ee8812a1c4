#pragma once

// What the host sees of the service and of the processes in its sandbox,
// read from /proc: the service's descriptors, threads and resident memory,
// and the Cores and zombies in the sandbox's PID namespace.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velora::soak {

struct ServiceFigures {
  long descriptors = -1;
  long threads = -1;
  long rss_kib = -1;
};

// The service's processes: the root process `service` and its front, the
// child that runs the same image to serve the socket (never a Core).
std::vector<pid_t> service_processes(pid_t service);

// Counts from one pass over /proc, of the service's processes together;
// nullopt when a figure could not be read.
std::optional<ServiceFigures> read_service(pid_t service);

// One mapping of /proc/PID/smaps: where it starts, its size, permissions and
// name ("[heap]", a file, or empty for anonymous memory), and its resident
// and anonymous kibibytes.
struct Mapping {
  unsigned long start = 0;
  long size_kib = 0;
  std::string permissions;
  std::string name;
  long rss_kib = 0;
  long anonymous_kib = 0;
};

std::vector<Mapping> read_mappings(pid_t pid);

// Where resident memory moved between two readings of the same process:
// one line per mapping whose resident size changed by at least `least_kib`,
// largest change first, and a line of totals by kind of mapping.
std::string mapping_changes(const std::vector<Mapping>& before, const std::vector<Mapping>& after,
                            long least_kib);

struct NamespaceCensus {
  int cores = 0;    // live processes named ZorvCore
  int zombies = 0;  // any process in the namespace that has ended unreaped
};

// The processes whose PID namespace is `pid_namespace` ("pid:[4026532001]").
NamespaceCensus census(const std::string& pid_namespace, const std::string& core_name);

// Samples the service and the namespace on a thread of its own until stopped.
class Sampler {
 public:
  struct Peaks {
    std::size_t samples = 0;
    int most_cores = 0;
    std::size_t samples_with_two_cores = 0;
    int most_zombies = 0;
    ServiceFigures most{};
  };

  Sampler(pid_t service, std::string pid_namespace, std::string core_name,
          std::chrono::milliseconds period = std::chrono::milliseconds(5));
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Stops the thread and returns what it saw.
  Peaks finish();

 private:
  void run();

  const pid_t service_;
  const std::string pid_namespace_;
  const std::string core_name_;
  const std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Peaks peaks_;
  std::thread thread_;
};

}  // namespace velora::soak
