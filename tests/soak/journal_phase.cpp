#include "journal_phase.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "service_probe.hpp"
#include "soak_load.hpp"
#include "support/journal_stand_in.hpp"
#include "support/sandbox.hpp"
#include "support/wire.hpp"

namespace velora::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads of `pid` that sit in a send right now: with a journal that does
// not read, that is where a thread that logs would wait.
int threads_in_send(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  int sending = 0;
  std::error_code error;
  // With the error code, a process that has already gone gives an empty range and so a count of 0.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    // The file starts with the number of the system call a thread is blocked in. A thread on the
    // CPU shows the word "running" instead, which fails to parse and is not counted. The
    // descriptor is not looked at, so a send on any socket counts.
    if (syscall >> number && (number == SYS_sendmsg || number == SYS_sendto)) ++sending;
  }
  return sending;
}

// Reads the stand-in on a thread of its own while `reading` is set, and
// counts the lines and the notes of missed lines.
class JournalReader {
 public:
  explicit JournalReader(test::JournalStandIn& journal)
      : journal_(journal), thread_([this] { run(); }) {}
  // Both branches of run() come back to stop_ after about 20 ms, so the join is short even while
  // reading is paused.
  ~JournalReader() {
    stop_ = true;
    thread_.join();
  }
  void set_reading(bool on) { reading_ = on; }
  long lines() const { return lines_; }
  long missed() const { return missed_; }
  bool line_after_note() const { return line_after_note_; }

 private:
  void run() {
    const std::regex note("([0-9]+) log lines were not sent to the journal");
    while (!stop_) {
      if (!reading_) {
        // Not reading, on purpose: the journal is stalled.
        std::this_thread::sleep_for(20ms);
        continue;
      }
      auto entry = journal_.next(20ms);
      if (!entry) continue;
      std::smatch count;
      // The whole message must match. "12 log lines were not sent to the journal" adds 12 to
      // missed_ and nothing to lines_.
      if (std::regex_match(entry->message, count, note)) {
        missed_ += std::stol(count[1]);
        noted_ = true;
      } else {
        ++lines_;
        // noted_ is never cleared, so one ordinary line after any note settles this for good.
        if (noted_) line_after_note_ = true;
      }
    }
  }

  test::JournalStandIn& journal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{true};
  std::atomic<long> lines_{0};
  std::atomic<long> missed_{0};
  std::atomic<bool> noted_{false};
  std::atomic<bool> line_after_note_{false};
  // Declared last because members are built in order: the thread starts at once and reads the
  // flags above, which must be set by then.
  std::thread thread_;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Tested before the clock, so the condition runs at least once, and once more after the last
    // sleep.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Inside, as the owner: two request clients (HTTP/1.1 and HTTP/2, each
// round with a ping of the wrong digest, which logs a line) and one client
// of Core start, logs and stop cycles, until the deadline; one report.
std::string stalled_load(const LoadPlan& plan, std::chrono::seconds duration) {
  // Taken before the forks, so the three clients share one end time. A round begun just before it
  // still runs to its end.
  const auto deadline = Clock::now() + duration;
  std::vector<std::pair<pid_t, test::Pipe>> clients;
  for (int kind = 0; kind < 3; ++kind) {
    test::Pipe pipe = test::make_pipe();
    pid_t child = ::fork();
    if (child == 0) {
      pipe.read.reset();
      ClientReport total;
      total.name = kind == 2   ? "core cycles, journal stalled"
                   : kind == 1 ? "http2 requests, journal stalled"
                               : "http1.1 requests, journal stalled";
      for (long number = 0; Clock::now() < deadline; ++number) {
        ClientReport r = kind == 2 ? one_cycle(number % 2 == 1, plan, number)
                                   : request_rounds(kind == 1, plan, 1);
        total.add(r);
      }
      // The child then leaves by _exit, so destructors and buffered output copied from the parent
      // do not run a second time.
      test::write_all(pipe.write.get(), test::frame(encode(total)));
      ::_exit(0);
    }
    // Closed before the next fork, so later children hold no copy and a client that dies early
    // leaves end of file on its pipe.
    pipe.write.reset();
    clients.emplace_back(child, std::move(pipe));
  }
  test::WireWriter reports;
  for (auto& [child, pipe] : clients) {
    auto report = test::read_frame(pipe.read.get(), deadline + 120s);
    // A missing report is replaced, so the caller still finds three in the stream.
    reports.add(report.value_or(encode(ClientReport{"a client", 0, 0, 1, 0, 0, 0, "no report"})));
    // After a failed fork child is -1, which waitpid would take as any child.
    if (child > 0) ::waitpid(child, nullptr, 0);
  }
  return reports.take();
}

std::string line_of(const ClientReport& r) {
  char text[400];
  // Times are kept in microseconds: 50 requests totalling 125000 give a mean of 2.50 ms. Zero
  // requests print 0.00 instead of dividing by zero.
  std::snprintf(text, sizeof text,
                "%-34s %7ld requests %4ld unexpected %4ld unanswered  mean %6.2f ms  max %8.2f ms",
                r.name.c_str(), r.requests, r.unexpected, r.transport,
                r.requests > 0 ? static_cast<double>(r.total_us) / r.requests / 1000.0 : 0.0,
                static_cast<double>(r.max_us) / 1000.0);
  return text;
}

}  // namespace

std::vector<PhaseCheck> run_stalled_journal_phase(const JournalPhasePlan& plan) {
  std::vector<PhaseCheck> checks;
  // Prints each result as it comes and hands ok back, so that a failed setup step can end the
  // phase early. The strings are moved only after printing.
  auto check = [&checks](bool ok, std::string name, std::string detail) {
    std::printf("  %-6s %s: %s\n", ok ? "ok" : "FAILED", name.c_str(), detail.c_str());
    std::fflush(stdout);
    checks.push_back({ok, std::move(name), std::move(detail)});
    return ok;
  };
  std::printf("\nstalled journal: %lld s of load while the journal does not read\n",
              static_cast<long long>(plan.duration.count()));

  test::SandboxOptions options;
  options.stderr_as_journal_stream = true;
  test::Sandbox sandbox(options);
  auto up = sandbox.ready() ? sandbox.write_file("/opt/velora/core_double.script", plan.core_script)
                            : ::testing::AssertionFailure() << "no sandbox";
  // Each step runs only if the one before succeeded, so up ends with the message of the first
  // failure.
  if (up) up = sandbox.listen_owner_socket(plan.core_address);
  if (up) up = sandbox.start_service();
  if (up) up = sandbox.wait_for_socket();
  if (!check(static_cast<bool>(up), "journal phase: service up", up ? "listening" : up.message())) {
    return checks;
  }
  const pid_t service = sandbox.service_pid();
  test::JournalStandIn journal(service);
  if (!check(journal.failure().empty(), "journal phase: journal stand-in",
             journal.failure().empty()
                 ? "bound, queue " + std::to_string(test::JOURNAL_QUEUE_LENGTH)
                 : journal.failure())) {
    return checks;
  }
  JournalReader reader(journal);

  LoadPlan load_plan;
  load_plan.core_address = plan.core_address;
  load_plan.core_digest = plan.core_digest;
  // Warm-up with a journal that reads: what is made on first use counts as the start.
  sandbox.as_owner([&load_plan] { return stalled_load(load_plan, 2s); }, 300s);
  wait_until([&] { return velora::soak::census(sandbox.pid_namespace(), "ZorvCore").cores == 0; },
             10s);
  auto begun = read_service(service);

  reader.set_reading(false);
  std::atomic<bool> sampling{true};
  // Plain integers suffice: only the sampler writes them, and they are read after its join.
  int most_sending = 0;
  long most_threads = 0;
  std::thread sampler([&] {
    while (sampling) {
      most_sending = std::max(most_sending, threads_in_send(service));
      if (auto figures = read_service(service))
        most_threads = std::max(most_threads, figures->threads);
      // A sampling period, not a wait for anything.
      std::this_thread::sleep_for(10ms);
    }
  });
  // The outer limit leaves 300 s beyond the load, more than the 120 s that stalled_load grants
  // late reports.
  std::string encoded = sandbox.as_owner(
      [&load_plan, &plan] { return stalled_load(load_plan, plan.duration); }, plan.duration + 300s);
  sampling = false;
  sampler.join();
  test::WireReader reports(encoded);
  // Text with this prefix is taken as a failure message, not as reports, and is shown in the
  // check's detail.
  bool answered = !encoded.starts_with("sandbox: ");
  for (int i = 0; i < 3 && answered; ++i) {
    ClientReport report = decode_client(reports.next().value_or(""));
    std::printf("  %s\n", line_of(report).c_str());
    // A client with no requests fails too, since it proves nothing. The loop ends at the first bad
    // client, so later ones are not printed.
    if (report.requests == 0 || report.unexpected > 0 || report.transport > 0) {
      answered = false;
      if (!report.first_problem.empty())
        std::printf("    first problem: %s\n", report.first_problem.c_str());
    }
  }
  check(answered, "journal phase: every request answered while the journal is stalled",
        answered ? "yes" : encoded.substr(0, 200));
  // One thread in a send is allowed, the sender itself. Samples are about 10 ms apart, so a
  // shorter send can go unseen.
  check(most_sending <= 1, "journal phase: no thread but the sender waits on the journal",
        "at most " + std::to_string(most_sending) + " thread(s) in a send, " +
            std::to_string(most_threads) + " threads at most");

  // The journal reads again: one more line at a time until the count of
  // the missed ones has come, and a line after it.
  reader.set_reading(true);
  bool counted = wait_until(
      [&] {
        sandbox.as_owner([] {
          test::HttpRequest ping;
          ping.target = "/ping?coreSha256=" + std::string(64, '0');
          return std::to_string(test::http_request(ping).status);
        });
        return reader.line_after_note();
      },
      60s);
  check(counted && reader.missed() > 0, "journal phase: the count of missed lines arrives",
        std::to_string(reader.lines()) + " lines came, " + std::to_string(reader.missed()) +
            " counted as missed");

  std::optional<ServiceFigures> now;
  // Each try stores its reading in now, so the detail below shows the last one. Without a baseline
  // the condition cannot hold and the wait runs its full 30 s.
  bool threads_back = wait_until(
      [&] { return (now = read_service(service)) && begun && now->threads <= begun->threads; },
      30s);
  check(threads_back, "journal phase: no thread leaked",
        (begun ? std::to_string(begun->threads) : std::string("?")) + " at the start, " +
            (now ? std::to_string(now->threads) : std::string("?")) + " now");
  // The result is dropped because the check below judges the last reading. With an allowance of
  // 1024, growth from 20000 to 20600 KiB passes.
  wait_until(
      [&] {
        return (now = read_service(service)) && begun &&
               now->rss_kib - begun->rss_kib <= plan.rss_allowance_kib;
      },
      15s);
  // The -1 marks a missing reading. It would pass the comparison, so the check tests now and begun
  // first.
  const long grown = now && begun ? now->rss_kib - begun->rss_kib : -1;
  check(now && begun && grown <= plan.rss_allowance_kib,
        "journal phase: resident memory comes back",
        (begun ? std::to_string(begun->rss_kib) : std::string("?")) + " KiB at the start, " +
            (now ? std::to_string(now->rss_kib) : std::string("?")) + " KiB now");

  // Stalled once more, its queues full and a Core running: SIGTERM ends the
  // service as quickly as with a journal that reads.
  reader.set_reading(false);
  std::string core_started = sandbox.as_owner(
      [&plan] {
        test::HttpRequest ping;
        ping.target = "/ping?coreSha256=" + std::string(64, '0');
        for (int i = 0; i < 3000; ++i) test::http_request(ping);
        test::HttpRequest start;
        start.method = "POST";
        start.target = "/start";
        start.headers = {"Content-Type: application/json"};
        start.body = "{\"address\":\"" + plan.core_address +
                     "\",\"sessionId\":\"0123456789abcdef0123456789abcdef\"}";
        return std::to_string(test::http_request(start).status);
      },
      300s);
  check(core_started == "200", "journal phase: a Core starts with the journal stalled",
        core_started);
  const auto signalled = Clock::now();
  bool stopped = static_cast<bool>(sandbox.signal_service(SIGTERM));
  // Waiting far beyond the 1 s limit lets a slow end be reported with its time: 4200 ms fails as
  // "after 4200 ms", not as still running.
  auto status = stopped ? sandbox.wait_service_exit(30s) : std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  char detail[160];
  std::snprintf(detail, sizeof detail, "%s after %.0f ms",
                status ? test::describe_status(*status).c_str() : "still running", ms);
  check(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 && ms < 1000,
        "journal phase: SIGTERM ends the service within 1 s with the journal stalled", detail);
  reader.set_reading(true);
  return checks;
}

}  // namespace velora::soak
