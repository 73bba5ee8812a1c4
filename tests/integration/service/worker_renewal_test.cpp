// An idle service whose memory grew renews its worker threads, so that what
// their allocator caches held goes back to the system; with a connection
// open it keeps them, and serving goes on across a renewal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/sandbox.hpp"

namespace velora::test {
namespace {

using namespace std::chrono_literals;

// How long the service must have had no connection before it renews.
constexpr auto QUIET = 2s;
// How long one connection is held open: well past the quiet time, so that a
// renewal it should have prevented would have come meanwhile. Not a wait
// for a state: nothing shows that a renewal did not happen.
constexpr auto HELD = QUIET + 1500ms;
// The bound on the renewal once the last connection has gone, for a loaded
// machine: the quiet time, then new threads and the old ones joined.
constexpr auto RENEWAL_LIMIT = QUIET + 30s;
using Clock = std::chrono::steady_clock;
// Enough open connections to grow the service by well over a mebibyte.
constexpr int CONNECTIONS = 600;
const std::string LOGS = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::set<std::string> thread_ids(pid_t pid) {
  std::set<std::string> ids;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  ::closedir(dir);
  return ids;
}

std::size_t kept(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::size_t same = 0;
  for (const auto& id : after) same += before.count(id);
  return same;
}

long anonymous_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = text.find("RssAnon:");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 8);
}

// A connection with one answered request, kept open; empty when it failed.
UniqueFd answered_connection() {
  Connected c = connect_unix(CONTROL_SOCKET);
  if (c.error != 0) return UniqueFd();
  if (::write(c.fd.get(), LOGS.data(), LOGS.size()) != static_cast<ssize_t>(LOGS.size())) {
    return UniqueFd();
  }
  std::string reply;
  read_until(c.fd.get(), reply, std::chrono::steady_clock::now() + 2s,
             [](std::string_view r) { return r.find("\r\n\r\n") != std::string_view::npos; });
  return reply.starts_with("HTTP/1.1 200 ") ? std::move(c.fd) : UniqueFd();
}

TEST(IdleService, WorkerThreadsAreRenewedOnceNoConnectionIsLeftAfterGrowth) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  // The front serves the connections, on its worker threads.
  const pid_t service = sandbox.front_pid_inside();
  ASSERT_GT(service, 0);
  std::string report = sandbox.as_owner(
      [service] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // The service runs one worker thread per processor it may use.
        cpu_set_t set;
        CPU_ZERO(&set);
        int workers = ::sched_getaffinity(service, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
        // One answered request: the front serves, so its worker threads run.
        if (!answered_connection()) return std::string("the front does not answer");
        auto at_start = thread_ids(service);
        long before = anonymous_kib(service);

        std::vector<UniqueFd> open;
        for (int i = 0; i < CONNECTIONS; ++i) {
          UniqueFd fd = answered_connection();
          if (!fd) return "connection " + std::to_string(i) + " not answered";
          open.push_back(std::move(fd));
        }
        long grown = anonymous_kib(service);
        // Closed but one: the service is not idle, and keeps its threads.
        open.resize(1);
        std::this_thread::sleep_for(HELD);
        auto while_held = thread_ids(service);
        // Taken before the close, so that the quiet time counts from after it.
        const auto closed_at = Clock::now();
        open.clear();
        // Renewed: as many threads as at the start, none of them a worker
        // of then, and once the last old one has ended the memory back.
        const std::size_t workers_kept = at_start.size() - static_cast<std::size_t>(workers);
        std::set<std::string> after_quiet;
        long after = 0;
        auto renewed = [&] {
          after_quiet = thread_ids(service);
          after = anonymous_kib(service);
          return after_quiet.size() == at_start.size() &&
                 kept(at_start, after_quiet) <= workers_kept;
        };
        while (!renewed() && Clock::now() - closed_at < RENEWAL_LIMIT) {
          std::this_thread::sleep_for(20ms);
        }
        const auto renewed_after = Clock::now() - closed_at;
#if !defined(__SANITIZE_ADDRESS__)
        while (after >= grown - 1024 && Clock::now() - closed_at < RENEWAL_LIMIT) {
          std::this_thread::sleep_for(20ms);
          after = anonymous_kib(service);
        }
#endif
        const long renewed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(renewed_after).count();
        bool answered = static_cast<bool>(answered_connection());
        char text[256];
        std::snprintf(text, sizeof text, "%d %zu %zu %zu %zu %zu %ld %ld %ld %ld %s", workers,
                      at_start.size(), while_held.size(), kept(at_start, while_held),
                      after_quiet.size(), kept(at_start, after_quiet), before, grown, after,
                      renewed_ms, answered ? "answered" : "not-answered");
        return std::string(text);
      },
      90s);
  std::size_t workers = 0, start = 0, held = 0, held_kept = 0, after = 0, after_kept = 0;
  long before_kib = 0, grown_kib = 0, after_kib = 0, renewed_ms = 0;
  char last[32] = {};
  ASSERT_EQ(std::sscanf(report.c_str(), "%zu %zu %zu %zu %zu %zu %ld %ld %ld %ld %31s", &workers,
                        &start, &held, &held_kept, &after, &after_kept, &before_kib, &grown_kib,
                        &after_kib, &renewed_ms, last),
            11)
      << report;
  ASSERT_GT(start, workers) << report;
  EXPECT_EQ(held, start) << "no thread came or went while a connection was open";
  EXPECT_EQ(held_kept, start) << "the same threads while a connection was open";
  EXPECT_EQ(after, start) << "as many threads after the renewal";
  // The main thread stays; every worker is new.
  EXPECT_LE(after_kept, start - workers) << report;
  // Not before the quiet time had passed without a connection.
  EXPECT_GE(renewed_ms, std::chrono::duration_cast<std::chrono::milliseconds>(QUIET).count())
      << report;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory in quarantine, resident.
  EXPECT_LT(after_kib, grown_kib - 1024) << "the connections' memory went back: " << report;
#endif
  EXPECT_STREQ(last, "answered");
}

}  // namespace
}  // namespace velora::test
