// Many connections that send requests and never read a reply: the service
// holds no more than its budget of unsent output plus a small allowance per
// connection, another client is answered meanwhile, and the memory goes back
// once they close. Also the bound on open connections.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/supervision/supervision_fixture.hpp"
#include "support/http_client.hpp"
#include "support/non_reading.hpp"

namespace velora::test {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;
// The service's budget of unsent reply bytes, and what it may cost: output
// is built and freed in pieces on many threads, so the allocator holds up to
// three times the bytes counted. On top, what one connection that never
// reads may add: its one reply (a shared body costs nothing), what it read
// and has not served yet, and its share of the event loop.
constexpr std::size_t BUDGET = 16 * MIB;
constexpr std::size_t BUDGET_RESIDENT = 3 * BUDGET;
constexpr std::size_t PER_CONNECTION = 16 * KIB;
// What a full log's snapshots may add: the one shared copy, the copy a
// request of the test makes, and the allocator's slack around both.
constexpr std::size_t FULL_LOG_SLACK = 24 * MIB;
// Whatever the attack, the service stays under this.
constexpr long PEAK_LIMIT_KIB = 96 * 1024;

// Peak resident memory of a process inside, reset first.
long reset_peak_kib(Sandbox& sandbox, pid_t pid) {
  std::string text = sandbox.as_root([pid] {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    return std::to_string(status_kib(pid, "VmHWM:"));
  });
  return std::atol(text.c_str());
}

// One GET /logs; a connection the service closed must not end the sender.
bool send_request(int fd) {
  const std::string_view request = LOGS_REQUEST;
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

// Context switches of every thread of a process so far.
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return total;
}

struct Attack {
  const char* what;
  int connections;
  std::string bytes;  // what each connection sends, never reading
};

struct Figures {
  long before_kib = 0;    // resident before the attack
  long peak_kib = 0;      // peak resident during it
  long held_kib = 0;      // resident once it grew no more
  long after_kib = 0;     // resident once the connections closed
  long answered_ms = -1;  // another client's answer, -1 when it never came
  int opened = 0;
};

// As the owner: opens the connections, has each send its bytes (as much as
// the service takes in), waits until the service's peak stays put, asks for
// /ping on a fresh connection, then closes them all and waits for the
// memory to come back to `back_kib`.
std::string attack(pid_t service, const Attack& attack, long back_kib) {
  Figures figures;
  figures.before_kib = status_kib(service, "VmRSS:");
  NonReadingClients clients(attack.connections, {attack.bytes});
  figures.opened = clients.opened();
  clients.settle(service, 1500ms, 60s);
  figures.peak_kib = status_kib(service, "VmHWM:");
  figures.held_kib = status_kib(service, "VmRSS:");

  HttpRequest ping;
  ping.target = "/nowhere";
  auto asked = Clock::now();
  HttpResult other = http_request(ping);
  if (other.ok() && other.status == 404) {
    figures.answered_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  }
  figures.peak_kib = std::max(figures.peak_kib, status_kib(service, "VmHWM:"));
  clients.close_all();
  // The memory comes back once the service is idle (its threads renewed).
  auto back_by = Clock::now() + 20s;
  do {
    std::this_thread::sleep_for(100ms);
    figures.after_kib = status_kib(service, "VmRSS:");
  } while (figures.after_kib > back_kib && Clock::now() < back_by);

  char text[160];
  std::snprintf(text, sizeof text, "%ld %ld %ld %ld %ld %d", figures.before_kib, figures.peak_kib,
                figures.held_kib, figures.after_kib, figures.answered_ms, figures.opened);
  return text;
}

Figures decode(const std::string& report) {
  Figures f;
  EXPECT_EQ(std::sscanf(report.c_str(), "%ld %ld %ld %ld %ld %d", &f.before_kib, &f.peak_kib,
                        &f.held_kib, &f.after_kib, &f.answered_ms, &f.opened),
            6)
      << report;
  return f;
}

class ManyConnections : public Supervision {
 protected:
  // Runs the attack and checks the bounds; prints the figures.
  void check(const Attack& a, std::size_t extra_bytes) {
    SCOPED_TRACE(a.what);
    // The front holds the connections and their output.
    const pid_t service = sandbox.front_pid_inside();
    ASSERT_GT(service, 0);
    long start_peak = reset_peak_kib(sandbox, service);
    long back_kib = start_peak + 8 * 1024;
    Figures f = decode(sandbox.as_owner([&] { return attack(service, a, back_kib); }, 120s));
    std::printf(
        "[ figures  ] %s: %d connections, resident %ld KiB before, peak %ld KiB, "
        "%ld KiB held, %ld KiB after; another client answered in %ld ms\n",
        a.what, f.opened, f.before_kib, f.peak_kib, f.held_kib, f.after_kib, f.answered_ms);
    EXPECT_EQ(f.opened, a.connections);
    EXPECT_GE(f.answered_ms, 0) << "another client was not answered";
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's shadow and quarantine are resident too.
    const std::size_t allowed =
        BUDGET_RESIDENT + static_cast<std::size_t>(a.connections) * PER_CONNECTION + extra_bytes;
    EXPECT_LE(static_cast<std::size_t>(f.peak_kib - start_peak) * KIB, allowed)
        << "peak " << f.peak_kib << " KiB, " << start_peak << " KiB at the start";
    EXPECT_LE(f.peak_kib, PEAK_LIMIT_KIB);
    EXPECT_LE(f.after_kib, back_kib) << "the memory did not come back";
#else
    (void)extra_bytes;
#endif
  }
};

TEST_F(ManyConnections, PipelinedLogRequestsThatAreNeverReadStayWithinTheBudget) {
  const Attack attacks[] = {
      {"HTTP/1.1, 500 connections", 500, h1_logs_flood(64 * KIB)},
      {"HTTP/1.1, 2000 connections", 2000, h1_logs_flood(64 * KIB)},
      {"HTTP/2, 2000 connections", 2000, h2_logs_flood()},
  };
  for (const Attack& a : attacks) check(a, 0);

  // Once they are gone, the service soon sleeps (after the renewal of its
  // threads, 2 s after the last connection): no timer of the bounds wakes
  // it. Windows of 3 s until one passes without a context switch, in the
  // front and in the root process alike.
  const pid_t front = sandbox.front_pid_inside();
  const pid_t service = sandbox.service_pid_inside();
  std::string woken = sandbox.as_root(
      [front, service] {
        long switches = -1;
        for (int window = 0; window < 5 && switches != 0; ++window) {
          long before = context_switches(front) + context_switches(service);
          std::this_thread::sleep_for(3s);
          switches = context_switches(front) + context_switches(service) - before;
        }
        return std::to_string(switches);
      },
      60s);
  EXPECT_EQ(woken, "0") << "context switches of an idle service in the last 3 s";
}

TEST_F(ManyConnections, ReadersOfAFullLogThatNeverReadShareOneCopy) {
  std::vector<std::string> steps;
  for (int i = 0; i < 100; ++i) {
    steps.push_back("write-repeat 78 65536");
    steps.push_back(write_step("\n"));
  }
  steps.push_back("run");
  core_script(steps);
  ASSERT_GT(start_core(), 0);
  ASSERT_TRUE(eventually([&] {
    auto entries = logs();
    return entries.size() == 100 && entries.front().size() == 65536 &&
           entries.back().size() == 65536;
  }));
  const Attack attacks[] = {
      {"full log, 100 connections", 100, LOGS_REQUEST},
      {"full log, 1000 connections", 1000, LOGS_REQUEST},
      // Each session may have 128 streams: 128 replies of the full log each.
      {"full log, HTTP/2, 200 connections", 200, h2_logs_flood()},
  };
  for (const Attack& a : attacks) check(a, FULL_LOG_SLACK);
}

// Past the bound, a connection is closed at once and unanswered; the burst
// is logged once, and the service takes connections again once some ended.
TEST_F(ManyConnections, PastTheBoundConnectionsAreClosedWithOneLogLine) {
  constexpr int BOUND = 4096;
  const std::string notice =
      "Helper is at its limit of 4096 open connections: new ones are closed until some end";
  std::string report = sandbox.as_owner(
      [&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Each answered once, so that each is open in the service.
        std::vector<UniqueFd> open;
        for (int i = 0; i < BOUND; ++i) {
          Connected c = connect_unix(CONTROL_SOCKET);
          if (c.error != 0 || !send_request(c.fd.get())) {
            return "connection " + std::to_string(i) + " failed";
          }
          std::string reply;
          read_until(c.fd.get(), reply, Clock::now() + 5s,
                     [](std::string_view r) { return r.find("\r\n\r\n") != r.npos; });
          if (!reply.starts_with("HTTP/1.1 200 ")) return "connection " + std::to_string(i);
          open.push_back(std::move(c.fd));
        }
        int closed_at_once = 0;
        for (int i = 0; i < 20; ++i) {
          Connected c = connect_unix(CONTROL_SOCKET);
          std::string reply;
          send_request(c.fd.get());
          if (read_until(c.fd.get(), reply, Clock::now() + 5s) && reply.empty()) ++closed_at_once;
        }
        open.resize(BOUND / 2);
        bool taken_again = false;
        auto deadline = Clock::now() + 10s;
        while (!taken_again && Clock::now() < deadline) {
          Connected c = connect_unix(CONTROL_SOCKET);
          std::string reply;
          send_request(c.fd.get());
          read_until(c.fd.get(), reply, Clock::now() + 5s,
                     [](std::string_view r) { return r.find("\r\n\r\n") != r.npos; });
          taken_again = reply.starts_with("HTTP/1.1 200 ");
        }
        return std::to_string(closed_at_once) + (taken_again ? " taken" : " refused");
      },
      120s);
  EXPECT_EQ(report, "20 taken");
  int notices = 0;
  for (const auto& entry : logs()) notices += entry == notice ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

}  // namespace
}  // namespace velora::test
