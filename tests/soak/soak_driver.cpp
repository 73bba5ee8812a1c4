// The soak: the service (the test build, pinned to the Core double) in a
// private sandbox under a bounded mixed load, then checks that it came back
// to where it began.
//
//   soak_driver [--duration SECONDS] [--rounds N] [--idle N] [--nofile N]
//               [--service-env NAME=VALUE]...
//
//   --duration     how long the load runs (default 120), split into rounds
//   --rounds       rounds of load, the figures printed after each, and
//                  again once the service has been idle for 4 s (default
//                  1); growth that stops after the first round is memory
//                  kept for reuse, growth in every round a leak
//   --idle         idle owner connections held open meanwhile (default 2000)
//   --nofile       the soft descriptor limit the service starts with
//                  (default 1024, as under systemd; 0 keeps this process's)
//   --service-env  a variable for the service's environment, for example
//                  GLIBC_TUNABLES to tell the allocator's retention from a leak
//
// The load: request clients over HTTP/1.1 and HTTP/2, a pipelining
// keep-alive client, and start, logs and stop cycles of a Core that floods
// its standard error (long lines, a line past the entry limit, an invalid
// UTF-8 byte), with the idle connections held all along. Then a phase of its
// own: 2,000 connections pipeline GET /logs over both protocols and never
// read, while another client must be answered and the service must stay
// within its budget and a small allowance per connection; they close before
// the final checks. Checked at the end,
// after the clients are gone: at most one Core at any moment (sampled), no
// zombie, the service's descriptors and threads back to their count at the
// start, its resident memory within 2 MiB of the start, every idle connection
// still open and the service still answering at once. Then the stalled-journal
// phase (journal_phase.hpp), for a sixth of the duration (at least 5 s), on a
// service of its own. Prints the figures and "soak: N passed, N failed";
// exits 1 when a check failed.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "non_reading_phase.hpp"
#include "shared/pinned_digest.hpp"
#include "journal_phase.hpp"
#include "service_probe.hpp"
#include "soak_load.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velora::soak::ClientReport;
using velora::soak::LoadPlan;
using velora::soak::LoadReport;
using velora::soak::Sampler;
using velora::soak::ServiceFigures;

constexpr const char* CORE_ADDRESS = "/tmp/ZorvSocket_7001.sock";
constexpr const char* CORE_NAME = "ZorvCore";
constexpr long RSS_ALLOWANCE_KIB = 2048;
// What the service may add while clients that never read hold it: three
// times its 16 MiB budget of unsent replies (the allocator's slack around
// output built and freed in pieces on many threads), and 64 KiB for each
// connection (its reply in flight, an HTTP/2 session's state and frame).
constexpr long BUDGET_RESIDENT_KIB = 3 * 16 * 1024;
constexpr long PER_NON_READING_KIB = 64;

struct Options {
  long duration = 120;
  long rounds = 1;
  int idle = 2000;
  long nofile = 1024;
  velora::test::EnvOverrides service_env;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(
      stderr,
      "soak: %s\nusage: soak_driver [--duration SECONDS] [--rounds N] [--idle N] [--nofile N] "
      "[--service-env NAME=VALUE]...\n",
      why);
  std::exit(2);
}

long number_argument(const char* text, long low) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < low) usage("not a usable number");
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (i + 1 >= argc) usage("an option lacks its value");
    if (word == "--duration") {
      options.duration = number_argument(argv[++i], 1);
    } else if (word == "--rounds") {
      options.rounds = number_argument(argv[++i], 1);
    } else if (word == "--service-env") {
      std::string_view pair = argv[++i];
      std::size_t eq = pair.find('=');
      if (eq == 0 || eq == std::string_view::npos) usage("--service-env wants NAME=VALUE");
      options.service_env.emplace_back(std::string(pair.substr(0, eq)),
                                       std::string(pair.substr(eq + 1)));
    } else if (word == "--idle") {
      options.idle = static_cast<int>(number_argument(argv[++i], 0));
    } else if (word == "--nofile") {
      options.nofile = number_argument(argv[++i], 0);
    } else {
      usage("unknown option");
    }
  }
  if (options.rounds > options.duration) usage("more rounds than seconds");
  return options;
}

// --- the flooding Core: a script for the Core double ---

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string flood_script() {
  std::string lines;
  for (int i = 0; i < 64; ++i)
    lines += "soak flood line " + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
  std::string script = "write " + hex(lines) + "\n";
  // Past the length an entry keeps, and a byte that is not UTF-8.
  script += "write " + hex(std::string(100 * 1024, 'y') + "\n") + "\n";
  script += "write " + hex("soak invalid byte \xff\xfe here\n") + "\n";
  script += "write " + hex(lines) + "\n";
  script += "run\n";
  return script;
}

// --- checks ---

struct Checks {
  int passed = 0;
  int failed = 0;

  bool record(bool ok, const std::string& name, const std::string& detail) {
    std::printf("  %-6s %s: %s\n", ok ? "ok" : "FAILED", name.c_str(), detail.c_str());
    std::fflush(stdout);
    (ok ? passed : failed)++;
    return ok;
  }
};

// Polls a condition read from /proc, which offers nothing to wait on.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string figures_text(const ServiceFigures& f) {
  return std::to_string(f.descriptors) + " descriptors, " + std::to_string(f.threads) +
         " threads, " + std::to_string(f.rss_kib) + " KiB resident";
}

std::string client_line(const ClientReport& r) {
  char text[512];
  double mean_ms = r.requests > 0
                       ? static_cast<double>(r.total_us) / static_cast<double>(r.requests) / 1000.0
                       : 0;
  std::snprintf(text, sizeof text,
                "%-34s %8ld requests %5ld unexpected %5ld unanswered  mean %6.2f ms  max %8.2f ms  "
                "%4ld over 100 ms",
                r.name.c_str(), r.requests, r.unexpected, r.transport, mean_ms,
                static_cast<double>(r.max_us) / 1000.0, r.over_100ms);
  return text;
}

bool clean(const ClientReport& r) {
  return r.requests > 0 && r.unexpected == 0 && r.transport == 0;
}

// Connections that pipeline GET /logs and never read, on their own after the
// load: the service's peak resident memory meanwhile (its high-water mark
// reset first), and whether another client was answered.
struct NonReadingPhase {
  velora::soak::NonReadingReport report;
  long start_kib = -1;  // resident as it began
  long peak_kib = -1;
};

// The service's processes' high-water marks together.
long peak_kib(pid_t service) {
  long total = 0;
  for (pid_t pid : velora::soak::service_processes(service)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long peak = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
    }
    if (peak < 0) return -1;
    total += peak;
  }
  return total;
}

NonReadingPhase non_reading_phase(velora::test::Sandbox& sandbox, pid_t service,
                                  long begun_rss_kib) {
  // First the load's memory goes back (the service renews its threads once
  // idle), so that the peak is this phase's own.
  wait_until(
      [&] {
        auto now = velora::soak::read_service(service);
        return now && now->rss_kib - begun_rss_kib <= RSS_ALLOWANCE_KIB;
      },
      15s);
  for (pid_t pid : velora::soak::service_processes(service)) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  }
  velora::soak::NonReadingPlan plan;
  // The front holds the connections.
  const pid_t inside = sandbox.front_pid_inside();
  NonReadingPhase phase;
  phase.start_kib = peak_kib(service);
  phase.report = velora::soak::decode_non_reading(sandbox.as_owner(
      [&plan, inside] { return velora::soak::run_non_reading(plan, inside); }, 120s));
  phase.peak_kib = peak_kib(service);
  std::printf(
      "non-reading connections: %d opened, %ld KiB resident at the start, peak %ld KiB, "
      "another client %s\n",
      phase.report.opened, phase.start_kib, phase.peak_kib,
      phase.report.answered_us >= 0
          ? ("answered in " + std::to_string(phase.report.answered_us) + " us").c_str()
          : ("not answered: " + phase.report.problem).c_str());
  return phase;
}

void record_non_reading(Checks& checks, const NonReadingPhase& phase) {
  velora::soak::NonReadingPlan plan;
  checks.record(phase.report.opened == plan.connections && phase.report.settled &&
                    phase.report.answered_us >= 0,
                "another client answered while connections do not read",
                std::to_string(phase.report.opened) + " of " + std::to_string(plan.connections) +
                    " non-reading connections, " +
                    (phase.report.answered_us >= 0
                         ? "answered in " + std::to_string(phase.report.answered_us) + " us"
                         : "not answered: " + phase.report.problem));
  const long allowance_kib = BUDGET_RESIDENT_KIB + PER_NON_READING_KIB * plan.connections;
  checks.record(phase.peak_kib > 0 && phase.peak_kib - phase.start_kib <= allowance_kib,
                "bounded memory under non-reading connections",
                std::to_string(phase.start_kib) + " KiB resident at the start, peak " +
                    std::to_string(phase.peak_kib) + " KiB, at most " +
                    std::to_string(allowance_kib) + " KiB more");
}

// Starts the service with the soft descriptor limit systemd would give it.
::testing::AssertionResult start_with_limit(velora::test::Sandbox& sandbox, long nofile,
                                            const velora::test::EnvOverrides& env) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  bool lowered = false;
  if (nofile > 0 && static_cast<rlim_t>(nofile) < own.rlim_cur) {
    rlimit lower = own;
    lower.rlim_cur = static_cast<rlim_t>(nofile);
    lowered = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  auto started = sandbox.start_service(env);
  if (lowered) ::setrlimit(RLIMIT_NOFILE, &own);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (::geteuid() != 0) usage("must run as root (the sandbox needs namespaces)");

  velora::test::Sandbox sandbox;
  if (!sandbox.ready()) {
    std::printf("soak: 0 passed, 1 failed (no sandbox)\n");
    return 1;
  }
  Checks checks;
  LoadPlan plan;
  plan.duration = std::chrono::seconds(options.duration / options.rounds);
  plan.idle_connections = options.idle;
  plan.core_address = CORE_ADDRESS;
  plan.core_digest = velora::PINNED_CORE_SHA256;

  std::printf(
      "soak: %ld s of load in %ld round(s), %d idle connections, service soft descriptor limit "
      "%s\n",
      options.duration, options.rounds, options.idle,
      options.nofile > 0 ? std::to_string(options.nofile).c_str() : "inherited");
  auto prepared = sandbox.write_file("/opt/velora/core_double.script", flood_script());
  if (prepared) prepared = sandbox.listen_owner_socket(CORE_ADDRESS);
  if (prepared) prepared = start_with_limit(sandbox, options.nofile, options.service_env);
  if (prepared) prepared = sandbox.wait_for_socket();
  if (!checks.record(static_cast<bool>(prepared), "service up",
                     prepared ? "listening" : prepared.message())) {
    std::printf("soak: %d passed, %d failed\n", checks.passed, checks.failed);
    return 1;
  }
  const pid_t service = sandbox.service_pid();

  // Warm-up: every kind of work once, so that what is made on first use
  // (the log buffer full of Core lines, the pools) counts as the start.
  std::string warm = sandbox.as_owner(
      [&plan] {
        ClientReport total;
        for (bool http2 : {false, true}) {
          for (const ClientReport& r : {velora::soak::request_rounds(http2, plan, 2),
                                        velora::soak::one_cycle(http2, plan, http2)}) {
            total.requests += r.requests;
            total.unexpected += r.unexpected;
            total.transport += r.transport;
            if (total.first_problem.empty()) total.first_problem = r.first_problem;
          }
        }
        total.name = "warm-up";
        return velora::soak::encode(total);
      },
      120s);
  ClientReport warm_report = velora::soak::decode_client(warm);
  checks.record(
      clean(warm_report), "warm-up",
      std::to_string(warm_report.requests) + " requests" +
          (warm_report.first_problem.empty() ? ""
                                             : ", first problem: " + warm_report.first_problem));
  wait_until([&] { return velora::soak::census(sandbox.pid_namespace(), CORE_NAME).cores == 0; },
             10s);

  auto begun = velora::soak::read_service(service);
  const std::vector<velora::soak::Mapping> begun_mappings = velora::soak::read_mappings(service);
  if (!checks.record(
          begun.has_value(), "service figures at the start",
          begun ? figures_text(*begun) : std::string("cannot read /proc of the service"))) {
    std::printf("soak: %d passed, %d failed\n", checks.passed, checks.failed);
    return 1;
  }

  // The load, with the host sampling the service and the sandbox meanwhile.
  Sampler sampler(service, sandbox.pid_namespace(), CORE_NAME);
  auto load_started = Clock::now();
  LoadReport load;
  for (long round = 1; round <= options.rounds; ++round) {
    std::string encoded =
        sandbox.as_owner([&plan] { return velora::soak::run_load(plan); }, plan.duration + 600s);
    LoadReport this_round = velora::soak::decode_load(encoded);
    if (encoded.starts_with("sandbox: ")) this_round.failure = encoded;
    if (round == 1) {
      load = this_round;
    } else {
      if (load.failure.empty()) load.failure = this_round.failure;
      load.idle.wanted += this_round.idle.wanted;
      load.idle.connected += this_round.idle.connected;
      load.idle.open_at_end += this_round.idle.open_at_end;
      if (load.idle.first_problem.empty()) load.idle.first_problem = this_round.idle.first_problem;
      for (std::size_t i = 0; i < load.clients.size() && i < this_round.clients.size(); ++i) {
        load.clients[i].add(this_round.clients[i]);
      }
    }
    if (options.rounds > 1) {
      auto figures = velora::soak::read_service(service);
      // Read again once the service has been idle long enough to give back
      // what it cached (it waits 2 s after its last connection).
      std::this_thread::sleep_for(4s);
      auto settled = velora::soak::read_service(service);
      std::printf("round %ld: %s; idle 4 s later: %s\n", round,
                  figures ? figures_text(*figures).c_str() : "?",
                  settled ? figures_text(*settled).c_str() : "?");
      std::fflush(stdout);
    }
  }
  double load_seconds = std::chrono::duration<double>(Clock::now() - load_started).count();
  NonReadingPhase non_reading = non_reading_phase(sandbox, service, begun->rss_kib);
  Sampler::Peaks peaks = sampler.finish();

  std::printf("\nload: %.1f s\n", load_seconds);
  long total = 0;
  for (const ClientReport& r : load.clients) {
    std::printf("  %s\n", client_line(r).c_str());
    total += r.requests;
  }
  std::printf("  %ld requests in all, %.0f per second\n", total,
              static_cast<double>(total) / load_seconds);
  std::printf("sampled %zu times: at most %d Core(s), %d zombie(s); peaks %s\n\nchecks:\n",
              peaks.samples, peaks.most_cores, peaks.most_zombies,
              figures_text(peaks.most).c_str());

  checks.record(load.failure.empty(), "load ran as planned",
                load.failure.empty() ? "yes" : load.failure);
  record_non_reading(checks, non_reading);
  checks.record(load.idle.connected == load.idle.wanted &&
                    peaks.most.descriptors >= begun->descriptors + options.idle,
                "idle connections held",
                std::to_string(load.idle.connected) + " of " + std::to_string(load.idle.wanted) +
                    " connected, the service's descriptors peaked at " +
                    std::to_string(peaks.most.descriptors) +
                    (load.idle.first_problem.empty() ? "" : "; " + load.idle.first_problem));
  checks.record(load.idle.open_at_end == load.idle.connected, "idle connections left open",
                std::to_string(load.idle.open_at_end) + " of " +
                    std::to_string(load.idle.connected) + " still open at the end");
  for (const ClientReport& r : load.clients) {
    checks.record(clean(r), r.name,
                  std::to_string(r.requests) + " requests" +
                      (r.first_problem.empty() ? ", all answered as expected"
                                               : ", first problem: " + r.first_problem));
  }
  // Cycles that started Cores the sampler never saw would make this check empty.
  bool cores_started = false;
  for (const ClientReport& r : load.clients) {
    if (r.name.starts_with("core") && clean(r)) cores_started = true;
  }
  checks.record(peaks.most_cores <= 1 && (peaks.most_cores == 1 || !cores_started),
                "at most one Core at any moment",
                "at most " + std::to_string(peaks.most_cores) + " in " +
                    std::to_string(peaks.samples) + " samples; " +
                    std::to_string(peaks.samples_with_two_cores) + " samples with more");

  // After the clients: what the load left behind.
  velora::soak::NamespaceCensus left;
  bool settled = wait_until(
      [&] {
        left = velora::soak::census(sandbox.pid_namespace(), CORE_NAME);
        return left.cores == 0 && left.zombies == 0;
      },
      10s);
  checks.record(
      settled, "no zombie and no Core after the last stop",
      std::to_string(left.zombies) + " zombie(s), " + std::to_string(left.cores) + " Core(s)");
  std::optional<ServiceFigures> now;
  bool fds_back = wait_until(
      [&] {
        now = velora::soak::read_service(service);
        return now && now->descriptors <= begun->descriptors;
      },
      15s);
  checks.record(fds_back, "no descriptor leaked",
                std::to_string(begun->descriptors) + " at the start, " +
                    (now ? std::to_string(now->descriptors) : std::string("?")) + " now");
  // Blocking-pool threads that served the load leave after their idle time.
  bool threads_back = wait_until(
      [&] {
        now = velora::soak::read_service(service);
        return now && now->threads <= begun->threads;
      },
      30s);
  checks.record(threads_back, "no thread leaked",
                std::to_string(begun->threads) + " at the start, " +
                    (now ? std::to_string(now->threads) : std::string("?")) + " now");
  // An idle service returns the memory its threads cached a few seconds
  // after its last connection ended.
  wait_until(
      [&] {
        now = velora::soak::read_service(service);
        return now && now->rss_kib - begun->rss_kib <= RSS_ALLOWANCE_KIB;
      },
      15s);
  std::string moved =
      velora::soak::mapping_changes(begun_mappings, velora::soak::read_mappings(service), 64);
  long grown = now ? now->rss_kib - begun->rss_kib : -1;
  checks.record(now && grown <= RSS_ALLOWANCE_KIB, "resident memory within 2 MiB of the start",
                std::to_string(begun->rss_kib) + " KiB at the start, " +
                    (now ? std::to_string(now->rss_kib) : std::string("?")) + " KiB now (" +
                    (grown >= 0 ? "+" : "") + std::to_string(grown) + " KiB), peak " +
                    std::to_string(peaks.most.rss_kib) + " KiB");

  std::printf("where resident memory moved since the start (64 KiB or more):\n%s", moved.c_str());

  std::string answered = sandbox.as_owner(
      [&plan] {
        std::string out;
        for (bool http2 : {false, true}) {
          velora::test::HttpRequest ping;
          ping.target = "/ping?coreSha256=" + plan.core_digest;
          ping.version =
              http2 ? velora::test::HttpVersion::Http2 : velora::test::HttpVersion::Http1;
          ping.timeout = 2s;
          auto begun_at = Clock::now();
          auto result = velora::test::http_request(ping);
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun_at).count();
          char text[160];
          std::snprintf(text, sizeof text, "%s %s in %.2f ms; ", http2 ? "http2" : "http1.1",
                        result.ok() ? std::to_string(result.status).c_str() : result.error.c_str(),
                        ms);
          out += text;
        }
        return out;
      },
      30s);
  bool answering = answered.find("http1.1 200 ") != std::string::npos &&
                   answered.find("http2 200 ") != std::string::npos;
  checks.record(answering && sandbox.service_running(), "still answering at once", answered);

  bool stopped = static_cast<bool>(sandbox.signal_service(SIGTERM));
  auto status = stopped ? sandbox.wait_service_exit(30s) : std::nullopt;
  checks.record(
      status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0, "SIGTERM ends the service cleanly",
      status ? velora::test::describe_status(*status) : std::string("still running after 30 s"));

  if (checks.failed > 0) {
    std::string err = sandbox.service_stderr();
    if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
    std::printf("\nthe service's standard error (end):\n%s\n", err.c_str());
  }
  velora::soak::JournalPhasePlan journal_plan;
  journal_plan.duration = std::chrono::seconds(std::max(5L, options.duration / 6));
  journal_plan.core_address = CORE_ADDRESS;
  journal_plan.core_digest = velora::PINNED_CORE_SHA256;
  journal_plan.core_script = flood_script();
  journal_plan.rss_allowance_kib = RSS_ALLOWANCE_KIB;
  for (const auto& result : velora::soak::run_stalled_journal_phase(journal_plan)) {
    (result.ok ? checks.passed : checks.failed)++;
  }

  std::printf("\nsoak: %d passed, %d failed\n", checks.passed, checks.failed);
  return checks.failed == 0 ? 0 : 1;
}
