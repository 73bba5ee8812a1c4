// The service (the test build, pinned to the Core double) in a private
// sandbox whose journal stand-in does not read, as a journal whose queue is
// full: how many of a burst of pings with a wrong digest (each one logs a
// line) are answered, how many of the service's threads sit in a send
// meanwhile, whether a Core that writes more than a pipe's worth and ends is
// noticed, how long a start and a stop take, and how long SIGTERM takes to
// end the service. Prints figures; asserts nothing. Run as root.
//
//   bench_journal_stall [PINGS]     default 600, from 60 clients at once
//
// VELORA_TEST_HELPER and VELORA_TEST_CORE_DOUBLE name another build's
// helper and Core double, to measure that build.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_double/double_script.hpp"
#include "support/journal_stand_in.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velora::test::HttpRequest;

constexpr const char* ADDRESS = "/tmp/ZorvSocket_9.sock";
constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";
constexpr int CLIENTS = 60;

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

// Threads of the process that sit in a send, and all its threads.
std::pair<int, int> threads_of(pid_t pid) {
  int sending = 0, all = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ++all;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (syscall >> number && (number == SYS_sendmsg || number == SYS_sendto)) ++sending;
  }
  return {sending, all};
}

HttpRequest post(const std::string& target, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = {"Content-Type: application/json"};
  request.body = body;
  request.timeout = 10s;
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const int pings = argc > 1 ? std::atoi(argv[1]) : 600;
  velora::test::SandboxOptions options;
  options.stderr_as_journal_stream = true;
  velora::test::Sandbox sandbox(options);
  if (!sandbox.ready() || !sandbox.listen_owner_socket(ADDRESS) || !sandbox.start_service() ||
      !sandbox.wait_for_socket()) {
    std::printf("no service in a sandbox\n");
    return 1;
  }
  const pid_t service = sandbox.service_pid();
  velora::test::JournalStandIn journal(service);
  if (!journal.failure().empty()) {
    std::printf("no journal stand-in: %s\n", journal.failure().c_str());
    return 1;
  }
  std::printf("journal stand-in bound, queue %d, not reading\n",
              velora::test::JOURNAL_QUEUE_LENGTH);

  // The burst: CLIENTS clients at once, each a share of the pings, 3 s each at most.
  std::atomic<bool> sampling{true};
  int most_sending = 0, most_threads = 0;
  std::thread sampler([&] {
    while (sampling) {
      auto [sending, all] = threads_of(service);
      most_sending = std::max(most_sending, sending);
      most_threads = std::max(most_threads, all);
      std::this_thread::sleep_for(10ms);  // a sampling period
    }
  });
  auto burst_begun = Clock::now();
  std::string answered = sandbox.as_owner(
      [pings] {
        std::atomic<int> ok{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
          clients.emplace_back([&ok, c, pings] {
            HttpRequest ping;
            ping.target = "/ping?coreSha256=" + std::string(64, '0');
            ping.timeout = 3s;
            for (int i = c; i < pings; i += CLIENTS) {
              if (velora::test::http_request(ping).status == 409) ++ok;
            }
          });
        }
        for (auto& client : clients) client.join();
        return std::to_string(ok.load());
      },
      600s);
  const double burst_ms = ms_since(burst_begun);
  std::this_thread::sleep_for(200ms);  // let the sampler see the state after the burst
  sampling = false;
  sampler.join();
  auto [sending_after, threads_after] = threads_of(service);
  std::printf("pings with a wrong digest: %s of %d answered in %.0f ms\n", answered.c_str(), pings,
              burst_ms);
  std::printf("service threads in a send: at most %d during the burst, %d after it\n", most_sending,
              sending_after);
  std::printf("service threads: at most %d during the burst, %d after it\n", most_threads,
              threads_after);

  // A Core that writes more than a pipe's worth and ends.
  (void)sandbox.write_file(
      "/opt/velora/core_double.script",
      velora::test::script(
          {velora::test::write_step("core line\n", "write-repeat") + " 20000", "exit 3"}));
  std::string body =
      std::string("{\"address\":\"") + ADDRESS + "\",\"sessionId\":\"" + SESSION + "\"}";
  auto begun = Clock::now();
  auto started = sandbox.http(post("/start", body));
  std::printf("POST /start of a flooding Core: %ld in %.0f ms\n", started.status, ms_since(begun));
  begun = Clock::now();
  bool noticed = false;
  while (!noticed && Clock::now() - begun < 10s) {
    HttpRequest logs;
    logs.target = "/logs";
    logs.timeout = 2s;
    noticed =
        sandbox.http(logs).body.find("Core exited on its own: exit status: 3") != std::string::npos;
    if (!noticed) std::this_thread::sleep_for(50ms);
  }
  std::printf("its end logged: %s (looked for %.0f ms)\n", noticed ? "yes" : "no", ms_since(begun));

  (void)sandbox.write_file("/opt/velora/core_double.script", velora::test::script({}));
  begun = Clock::now();
  started = sandbox.http(post("/start", body));
  std::printf("POST /start: %ld in %.0f ms\n", started.status, ms_since(begun));
  begun = Clock::now();
  auto stopped = sandbox.http(post("/stop", std::string("{\"sessionId\":\"") + SESSION + "\"}"));
  std::printf("POST /stop: %ld in %.0f ms\n", stopped.status, ms_since(begun));

  begun = Clock::now();
  (void)sandbox.signal_service(SIGTERM);
  auto status = sandbox.wait_service_exit(30s);
  std::printf("SIGTERM to exit: %s after %.0f ms\n",
              status ? velora::test::describe_status(*status).c_str() : "still running",
              ms_since(begun));
  return 0;
}
