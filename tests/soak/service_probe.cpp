/*
 * Turns /proc text into figures in two ways: single readings that a caller compares before and
 * after a load, and a background thread that repeats some of them and keeps the maxima. Processes
 * can end between two reads, so a failed read comes back as an empty string, -1, false or nullopt,
 * and the caller skips that process or gives up the reading. The thread updates its peaks under a
 * mutex, and finish() joins it before copying them out.
 */
#include "service_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <sstream>
#include <cstdlib>
#include <utility>

namespace velora::soak {
namespace {

// Entries of a directory, "." and ".." aside; -1 when it cannot be read.
long count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  return count;
}

// A small /proc file whole, or empty. Raw reads: a process may end between
// the open and the read, which makes the read fail with ESRCH.
std::string read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

long rss_kib(pid_t pid) {
  std::string status = read_small("/proc/" + std::to_string(pid) + "/status");
  // The newline in the pattern ties the match to the start of a line, and 7 is the pattern's
  // length, so strtol starts at the blanks before the number. A zombie has no VmRSS line and gives
  // -1.
  std::size_t field = status.find("\nVmRSS:");
  return field == std::string::npos ? -1 : std::strtol(status.c_str() + field + 7, nullptr, 10);
}

std::string read_link(const std::string& path) {
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The name and state of /proc/PID/stat: "1234 (name) S ...". The name may
// hold blanks and parentheses, so it ends at the last ')'.
bool name_and_state(const std::string& pid, std::string& name, char& state) {
  std::string stat = read_small("/proc/" + pid + "/stat");
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  // In "1234 (name) S" the last ')' is at 10 and the state at 12, so the text must reach past
  // close + 2.
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
    return false;
  name = stat.substr(open + 1, close - open - 1);
  state = stat[close + 2];
  return true;
}

}  // namespace

std::vector<pid_t> service_processes(pid_t service) {
  std::vector<pid_t> processes{service};
  const std::string comm = read_small("/proc/" + std::to_string(service) + "/comm");
  // The newline at the end makes the whole number match: without it, parent 12 would also claim
  // the children of 123.
  const std::string parent = "PPid:\t" + std::to_string(service) + "\n";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string base = "/proc/" + name;
    if (read_small(base + "/status").find(parent) == std::string::npos) continue;
    // Being a direct child is not enough: the equal comm is what keeps a child running another
    // program out of the sums.
    if (read_small(base + "/comm") == comm) processes.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return processes;
}

std::optional<ServiceFigures> read_service(pid_t pid) {
  // Starts at 0 instead of the struct's -1, because the loop adds to it.
  ServiceFigures figures{0, 0, 0};
  for (pid_t process : service_processes(pid)) {
    std::string base = "/proc/" + std::to_string(process);
    long descriptors = count_entries(base + "/fd");
    long threads = count_entries(base + "/task");
    long rss = rss_kib(process);
    // One unreadable process voids the whole reading; a sum without it would look like a real
    // drop.
    if (descriptors < 0 || threads < 0 || rss < 0) return std::nullopt;
    figures.descriptors += descriptors;
    figures.threads += threads;
    figures.rss_kib += rss;
  }
  return figures;
}

std::vector<Mapping> read_mappings(pid_t pid) {
  std::vector<Mapping> mappings;
  std::istringstream lines(read_small("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // A mapping's header starts with its range "start-end"; the fields
    // that follow start with an upper-case name.
    if (std::isxdigit(static_cast<unsigned char>(line[0])) != 0 &&
        line.find('-') < line.find(' ')) {
      // The hex digit alone would not do, since "Anonymous:" starts with one too. That line has no
      // '-', so find gives npos and the comparison fails.
      Mapping m;
      unsigned long start = 0, end = 0;
      char permissions[8] = {};
      int name_at = 0;
      // The result counts only start, end and permissions; %n and the skipped offset, device and
      // inode do not count. name_at ends up where the name begins, or at the line's end for
      // anonymous memory, which leaves the name empty.
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions,
                      &name_at) < 3) {
        continue;
      }
      m.start = start;
      m.size_kib = static_cast<long>((end - start) / 1024);
      m.permissions = permissions;
      if (name_at > 0 && static_cast<std::size_t>(name_at) < line.size()) m.name = line.substr(name_at);
      mappings.push_back(std::move(m));
    } else if (!mappings.empty()) {
      // Field lines carry no address, so they belong to the header read last.
      if (line.starts_with("Rss:")) mappings.back().rss_kib = std::strtol(line.c_str() + 4, nullptr, 10);
      if (line.starts_with("Anonymous:"))
        mappings.back().anonymous_kib = std::strtol(line.c_str() + 10, nullptr, 10);
    }
  }
  return mappings;
}

namespace {

// The kind of a mapping, for the totals: the main heap, a 64 MiB-aligned
// anonymous stretch (a thread's arena), a file, or other anonymous memory
// (thread stacks, large blocks).
std::string kind_of(const Mapping& m) {
  // Must come before the test for "[", which would also take the heap.
  if (m.name == "[heap]") return "main heap";
  if (m.name.starts_with("[")) return m.name;
  if (!m.name.empty()) return "files";
  // For example, 0x7f1234000000 is a multiple of 64 MiB and counts as an arena, while
  // 0x7f1235000000 does not.
  if (m.start % (64ul << 20) == 0) return "thread arenas";
  return "other anonymous";
}

}  // namespace

std::string mapping_changes(const std::vector<Mapping>& before, const std::vector<Mapping>& after,
                            long least_kib) {
  // Mappings are paired by start address alone, so one that moved shows as a loss at the old
  // address and a gain at the new.
  std::map<unsigned long, const Mapping*> earlier;
  for (const Mapping& m : before) earlier[m.start] = &m;
  struct Change {
    long kib;
    const Mapping* mapping;
  };
  std::vector<Change> changes;
  std::map<std::string, long> by_kind;
  std::map<unsigned long, bool> seen;
  for (const Mapping& m : after) {
    auto found = earlier.find(m.start);
    long was = found == earlier.end() ? 0 : found->second->rss_kib;
    seen[m.start] = true;
    // The totals take in changes too small for a line of their own: with least_kib 64, growth from
    // 100 to 130 KiB adds 30 here and prints no line.
    if (m.rss_kib != was) by_kind[kind_of(m)] += m.rss_kib - was;
    if (std::labs(m.rss_kib - was) >= least_kib) changes.push_back({m.rss_kib - was, &m});
  }
  for (const Mapping& m : before) {
    // What is left has no partner in the later reading, so all its resident memory counts as lost.
    if (seen.count(m.start) != 0 || m.rss_kib == 0) continue;
    by_kind[kind_of(m)] -= m.rss_kib;
    if (m.rss_kib >= least_kib) changes.push_back({-m.rss_kib, &m});
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return std::labs(a.kib) > std::labs(b.kib); });
  std::string text;
  char line[512];
  for (const Change& c : changes) {
    std::snprintf(line, sizeof line, "  %+7ld KiB  %012lx %8ld KiB %s %s (now %ld KiB resident)\n",
                  c.kib, c.mapping->start, c.mapping->size_kib, c.mapping->permissions.c_str(),
                  c.mapping->name.empty() ? "anonymous" : c.mapping->name.c_str(),
                  c.mapping->rss_kib);
    text += line;
  }
  text += "  by kind:";
  for (const auto& [kind, kib] : by_kind) {
    std::snprintf(line, sizeof line, " %s %+ld KiB;", kind.c_str(), kib);
    text += line;
  }
  return text + "\n";
}

// The kernel keeps at most 15 bytes of a process name, so a longer core_name would match nothing.
NamespaceCensus census(const std::string& pid_namespace, const std::string& core_name) {
  NamespaceCensus found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    if (read_link("/proc/" + pid + "/ns/pid") != pid_namespace) continue;
    std::string name;
    char state = '?';
    if (!name_and_state(pid, name, state)) continue;
    // Tested before the name, because a Core that ended unreaped keeps its name and would
    // otherwise count as live.
    if (state == 'Z') {
      ++found.zombies;
    } else if (name == core_name) {
      ++found.cores;
    }
  }
  ::closedir(proc);
  return found;
}

// The thread starts in the last initializer and reads the other members at once, so thread_ must
// stay the last member declared.
Sampler::Sampler(pid_t service, std::string pid_namespace, std::string core_name,
                 std::chrono::milliseconds period)
    : service_(service),
      pid_namespace_(std::move(pid_namespace)),
      core_name_(std::move(core_name)),
      period_(period),
      thread_([this] { run(); }) {}

// Destroying a std::thread that is still joinable would terminate the program.
Sampler::~Sampler() { finish(); }

// May be called again: the thread is then no longer joinable and the same peaks come back. The
// join can last one pass over /proc plus one period.
Sampler::Peaks Sampler::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return peaks_;
}

void Sampler::run() {
  while (!stop_) {
    // Both readings are taken before the lock, so that the slow walk through /proc never holds the
    // mutex.
    NamespaceCensus seen = census(pid_namespace_, core_name_);
    auto figures = read_service(service_);
    {
      std::lock_guard lock(mutex_);
      ++peaks_.samples;
      peaks_.most_cores = std::max(peaks_.most_cores, seen.cores);
      if (seen.cores > 1) ++peaks_.samples_with_two_cores;
      peaks_.most_zombies = std::max(peaks_.most_zombies, seen.zombies);
      // Without figures the sample still counts for Cores and zombies. Each maximum is kept on its
      // own, so the three peaks may stem from different samples.
      if (figures) {
        peaks_.most.descriptors = std::max(peaks_.most.descriptors, figures->descriptors);
        peaks_.most.threads = std::max(peaks_.most.threads, figures->threads);
        peaks_.most.rss_kib = std::max(peaks_.most.rss_kib, figures->rss_kib);
      }
    }
    // A sampling period, not a wait for anything.
    std::this_thread::sleep_for(period_);
  }
}

}  // namespace velora::soak
