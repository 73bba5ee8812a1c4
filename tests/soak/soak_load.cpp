#include "soak_load.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "support/http_client.hpp"
#include "support/unique_fd.hpp"
#include "support/wire.hpp"

namespace velora::soak {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResult;
using test::HttpVersion;
using test::make_pipe;
using test::Pipe;
using test::read_frame;
using test::WireReader;
using test::WireWriter;
using test::write_all;

constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The length is given because the bytes hold zeros: built from the pointer alone, the view would
// stop at the first byte and be empty.
constexpr std::string_view EMPTY_SETTINGS("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// --- pipes between the load's processes: one frame per report ---


// Runs `work` in a child whose one frame comes back through the returned pipe.
template <class Work>
std::pair<pid_t, UniqueFd> fork_reporting(Work work) {
  // The parent's write end goes away when this function returns. From then on the child holds the
  // writing side, and its exit ends the stream for whoever reads the returned pipe.
  Pipe pipe = make_pipe();
  // A failed pipe and a failed fork both come back as pid -1, so callers test the pid before they
  // read or reap.
  if (!pipe.read) return {-1, UniqueFd()};
  pid_t child = ::fork();
  if (child == 0) {
    pipe.read.reset();
    std::string report = work();
    // The child leaves through _exit, which keeps it from running exit handlers and flushing stdio
    // buffers it copied from the parent.
    write_all(pipe.write.get(), test::frame(report));
    ::_exit(0);
  }
  return {child, std::move(pipe.read)};
}

// Waits without a time limit, so a child that may hang has to be killed first. The guard matters
// because waitpid takes -1 as "any child" and would reap one that belongs to somebody else.
void reap(pid_t child) {
  if (child <= 0) return;
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// --- request clients ---

struct Timer {
  // The clock starts when the object is made, so a Timer is declared directly before the work it
  // measures.
  Clock::time_point begun = Clock::now();
  long elapsed_us() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun).count());
  }
};

// Books one answer, or one failed attempt. Callers set at most one of the two flags, so transport
// and unexpected together stay within requests.
void note(ClientReport& report, long us, bool transport_failed, bool unexpected,
          const std::string& problem) {
  ++report.requests;
  report.total_us += us;
  report.max_us = std::max(report.max_us, us);
  // Strictly more than 100 ms: an answer after exactly 100000 us is not counted.
  if (us > 100'000) ++report.over_100ms;
  if (transport_failed) ++report.transport;
  if (unexpected) ++report.unexpected;
  // The flags decide, not the text: the pipelining client passes a text for good answers too.
  // Later problems are counted but their texts are dropped.
  if ((transport_failed || unexpected) && report.first_problem.empty())
    report.first_problem = problem;
}

// One request and its check; the body check is a piece the reply must hold.
HttpResult exchange(ClientReport& report, HttpRequest request, long expected_status,
                    std::string_view must_hold = {}) {
  // Replaces whatever timeout the request came with. The request is a copy, so the caller's own
  // stays as it was.
  request.timeout = 10s;
  Timer timer;
  HttpResult result = test::http_request(request);
  long us = timer.elapsed_us();
  std::string what = request.method + " " + request.target + ": ";
  // A missing or broken reply counts as transport; a complete reply with the wrong status or body
  // counts as unexpected. An empty must_hold is found at position 0 of any body, so by default the
  // status alone is checked.
  if (!result.ok()) {
    note(report, us, true, false, what + result.error);
  } else if (result.status != expected_status || result.body.find(must_hold) == std::string::npos) {
    note(report, us, false, true,
         what + "status " + std::to_string(result.status) + ", body " + result.body.substr(0, 200));
  } else {
    note(report, us, false, false, {});
  }
  return result;
}

HttpRequest request_for(bool http2, std::string method, std::string target) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.version = http2 ? HttpVersion::Http2 : HttpVersion::Http1;
  return request;
}

// The request kinds a client sends in turn, with the answers they must get.
void one_round(bool http2, const LoadPlan& plan, ClientReport& report) {
  // Five requests, sent one after another: two that must succeed and three that must be refused,
  // so the error paths are under load as well. A failed request does not end the round.
  exchange(report, request_for(http2, "GET", "/ping?coreSha256=" + plan.core_digest), 200);
  exchange(report, request_for(http2, "GET", "/logs"), 200);
  exchange(report, request_for(http2, "GET", "/nowhere"), 404, "notFound");
  // Differs from the accepted /logs request above by the Origin header alone, so the 403 can be
  // put down to that header.
  HttpRequest browser = request_for(http2, "GET", "/logs");
  browser.headers.push_back("Origin: http://example.test");
  exchange(report, browser, 403, "invalidRequest");
  exchange(report, request_for(http2, "GET", "/ping?coreSha256=" + std::string(64, '0')), 409,
           "coreSha256Mismatch");
}

// The deadline is looked at between rounds only. A round of five requests at 10 s each can run 50
// s past it, which fits into the 120 s run_load still waits for a report.
ClientReport request_client(bool http2, const LoadPlan& plan, Clock::time_point deadline,
                            int number) {
  ClientReport report;
  report.name = std::string(http2 ? "http2" : "http1.1") + " requests #" + std::to_string(number);
  while (Clock::now() < deadline) one_round(http2, plan, report);
  return report;
}

// The statuses of the complete responses at the front of `received`.
std::vector<int> complete_responses(std::string_view received) {
  std::vector<int> statuses;
  while (true) {
    std::size_t end = received.find("\r\n\r\n");
    // Without the blank line the head is still arriving, and the rest is left for a later call
    // with more bytes.
    if (end == std::string_view::npos || received.size() < 12) return statuses;
    std::string head(received.substr(0, end));
    // Header names may come in any case. Only this copy of the head is changed, so offsets into
    // `received` stay valid.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t field = head.find("\r\ncontent-length:");
    // 17 is the length of the searched text: line break 2, name 14, colon 1. strtoul skips the
    // space after it and stops at the line's end; without the field the body counts as empty.
    std::size_t length =
        field == std::string::npos ? 0 : std::strtoul(head.c_str() + field + 17, nullptr, 10);
    // With the blank line at 80 and a length of 20, the response takes 80 + 4 + 20 = 104 bytes. If
    // 100 have arrived, it is not counted yet.
    if (received.size() < end + 4 + length) return statuses;
    // The status follows "HTTP/1.1 ", which is nine characters; atoi stops at the space behind the
    // digits.
    statuses.push_back(std::atoi(head.c_str() + 9));
    received.remove_prefix(end + 4 + length);
  }
}

// HTTP/1.1 keep-alive with pipelining: batches of pings on one connection,
// a new connection only when the service closes one.
ClientReport pipelining_client(const LoadPlan& plan, Clock::time_point deadline) {
  constexpr int BATCH = 8;
  ClientReport report;
  report.name = "http1.1 keep-alive, pipelined x8";
  std::string one =
      "GET /ping?coreSha256=" + plan.core_digest + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string batch;
  for (int i = 0; i < BATCH; ++i) batch += one;
  UniqueFd connection;
  while (Clock::now() < deadline) {
    if (!connection) {
      auto connected = test::connect_unix(test::CONTROL_SOCKET);
      // A failed connect is booked as one request that took no time, and the loop tries again
      // until the deadline.
      if (!connected.fd) {
        note(report, 0, true, false, std::string("connect: ") + std::strerror(connected.error));
        continue;
      }
      connection = std::move(connected.fd);
    }
    Timer timer;
    // A failed send is booked once, not eight times. Part of the batch may have gone out, so the
    // connection is given up rather than reused in the middle of a request.
    if (!write_all(connection.get(), batch)) {
      note(report, timer.elapsed_us(), true, false, std::string("send: ") + std::strerror(errno));
      connection.reset();
      continue;
    }
    std::string received;
    // True means the service closed the connection. False covers both a full set of answers and a
    // timeout, which is why the answers are counted again below.
    bool closed =
        test::read_until(connection.get(), received, Clock::now() + 10s, [](std::string_view got) {
          return complete_responses(got).size() >= static_cast<std::size_t>(BATCH);
        });
    long us = timer.elapsed_us();
    std::vector<int> statuses = complete_responses(received);
    // HTTP/1.1 answers come in request order, so statuses[i] belongs to ping i. Each ping is
    // booked with the time of the whole batch: a batch of 4 ms adds 32 ms to total_us.
    for (int i = 0; i < BATCH; ++i) {
      // With five complete answers, pings 5, 6 and 7 count as transport failures.
      if (i >= static_cast<int>(statuses.size())) {
        note(report, us, true, false, "pipelined ping: no complete answer");
      } else {
        note(report, us, false, statuses[i] != 200,
             "pipelined ping: status " + std::to_string(statuses[i]));
      }
    }
    if (closed) connection.reset();
  }
  return report;
}

// 16 hex digits of the pid and 16 of the number make 32 characters, plus the final zero. Pid 4660
// and number 1 give 0000000000001234 followed by 0000000000000001, so clients in different
// processes do not share ids.
std::string session_for(long number) {
  char text[33];
  std::snprintf(text, sizeof text, "%016lx%016lx", static_cast<unsigned long>(::getpid()),
                static_cast<unsigned long>(number));
  return text;
}

// Start and stop carry the same session id. The later steps are sent even when an earlier one
// failed, and each is judged by itself.
void cycle(bool http2, const LoadPlan& plan, long number, ClientReport& report) {
  std::string session = session_for(number);
  HttpRequest start = request_for(http2, "POST", "/start");
  start.headers.push_back("Content-Type: application/json");
  // The JSON is joined by hand without escaping, so the plan's address must hold no quotes or
  // backslashes.
  start.body = "{\"address\":\"" + plan.core_address + "\",\"sessionId\":\"" + session + "\"}";
  exchange(report, start, 200, "\"pid\":");
  exchange(report, request_for(http2, "GET", "/logs"), 200);
  HttpRequest stop = request_for(http2, "POST", "/stop");
  stop.headers.push_back("Content-Type: application/json");
  stop.body = "{\"sessionId\":\"" + session + "\"}";
  exchange(report, stop, 200);
}

ClientReport cycle_client(const LoadPlan& plan, Clock::time_point deadline) {
  ClientReport report;
  report.name = "core start, logs, stop cycles";
  // Even numbers go over HTTP/1.1, odd ones over HTTP/2. The deadline is tested between cycles, so
  // a started session still gets its stop request.
  for (long number = 0; Clock::now() < deadline; ++number)
    cycle(number % 2 == 1, plan, number, report);
  return report;
}

// --- idle connections ---

// True while the service has not closed the connection; drains what it sent
// (an HTTP/2 session's SETTINGS).
bool still_open(int fd) {
  while (true) {
    char buffer[4096];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got == 0) return false;
    // Nothing left to read means the connection is open. Other errors, such as a reset, count as
    // closed.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

// Holds the connections until a byte arrives on `release`: every second one
// has sent the HTTP/2 preface and its SETTINGS, the rest nothing at all.
std::string hold_idle(int count, int ready, int release) {
  // `ready` carries two frames: the connected count below, and later the report this function
  // returns, which the caller writes.
  IdleReport report;
  report.wanted = count;
  rlimit limit{};
  // Each held connection costs a descriptor, so the soft limit is raised to the hard one. If that
  // fails, the shortage shows up below as a connect problem.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<UniqueFd> held;
  held.reserve(static_cast<std::size_t>(count));
  std::string hello = std::string(H2_PREFACE) + std::string(EMPTY_SETTINGS);
  for (int i = 0; i < count; ++i) {
    auto connected = test::connect_unix(test::CONTROL_SOCKET);
    if (!connected.fd) {
      if (report.first_problem.empty())
        report.first_problem = std::string("connect: ") + std::strerror(connected.error);
      continue;
    }
    // Odd indexes send the preface, so 2000 connections make 1000 of each kind. A connection whose
    // send failed is still held and counted.
    if (i % 2 == 1 && !write_all(connected.fd.get(), hello) && report.first_problem.empty()) {
      report.first_problem = std::string("send the preface: ") + std::strerror(errno);
    }
    held.push_back(std::move(connected.fd));
  }
  report.connected = static_cast<long>(held.size());
  write_all(ready, test::frame(WireWriter().add_int(report.connected).take()));
  char byte;
  // A byte and the end of the pipe both finish the wait.
  while (::read(release, &byte, 1) < 0 && errno == EINTR) {
  }
  // Has to run while `held` still owns the descriptors; leaving the function closes them.
  for (const UniqueFd& fd : held) {
    if (still_open(fd.get())) ++report.open_at_end;
  }
  return WireWriter()
      .add_int(report.wanted)
      .add_int(report.connected)
      .add_int(report.open_at_end)
      .add(report.first_problem)
      .take();
}

}  // namespace

void ClientReport::add(const ClientReport& more) {
  requests += more.requests;
  unexpected += more.unexpected;
  transport += more.transport;
  total_us += more.total_us;
  max_us = std::max(max_us, more.max_us);
  over_100ms += more.over_100ms;
  if (first_problem.empty()) first_problem = more.first_problem;
}

// The field order is the format: decode_client reads the same fields in the same order.
std::string encode(const ClientReport& report) {
  return WireWriter()
      .add(report.name)
      .add_int(report.requests)
      .add_int(report.unexpected)
      .add_int(report.transport)
      .add_int(report.max_us)
      .add_int(report.over_100ms)
      .add_int(report.total_us)
      .add(report.first_problem)
      .take();
}

ClientReport decode_client(std::string_view bytes) {
  WireReader reader(bytes);
  ClientReport report;
  report.name = reader.next().value_or("?");
  report.requests = reader.next_int().value_or(0);
  report.unexpected = reader.next_int().value_or(0);
  report.transport = reader.next_int().value_or(0);
  report.max_us = reader.next_int().value_or(0);
  report.over_100ms = reader.next_int().value_or(0);
  report.total_us = reader.next_int().value_or(0);
  report.first_problem = reader.next().value_or("");
  // Fields that could be read keep their values; the problem text is replaced to show that the
  // report as a whole cannot be relied on.
  if (!reader.ok()) report.first_problem = "malformed report: " + std::string(bytes.substr(0, 200));
  return report;
}

ClientReport request_rounds(bool http2, const LoadPlan& plan, int rounds) {
  ClientReport report;
  report.name = http2 ? "http2" : "http1.1";
  for (int i = 0; i < rounds; ++i) one_round(http2, plan, report);
  return report;
}

// Runs in the calling process. Its pid and `number` form the session id, so a number used twice in
// one process repeats the id.
ClientReport one_cycle(bool http2, const LoadPlan& plan, long number) {
  ClientReport report;
  report.name = "cycle";
  cycle(http2, plan, number, report);
  return report;
}

std::string run_load(const LoadPlan& plan) {
  WireWriter out;
  std::string failure;
  Pipe ready = make_pipe();
  Pipe release = make_pipe();
  // A lone text is a valid short form: decode_load takes it as the failure and leaves the other
  // fields at their defaults.
  if (!ready.read || !release.read)
    return WireWriter().add("pipe: " + std::string(std::strerror(errno))).take();

  pid_t holder = ::fork();
  if (holder == 0) {
    // The holder drops the ends it does not use; with its own copy of the release writer open, it
    // could not see that pipe end.
    ready.read.reset();
    release.write.reset();
    std::string report = hold_idle(plan.idle_connections, ready.write.get(), release.read.get());
    write_all(ready.write.get(), test::frame(report));
    ::_exit(0);
  }
  // Dropped before the clients are forked, so they inherit neither end, and the holder's exit ends
  // the ready pipe.
  ready.write.reset();
  release.read.reset();
  if (holder < 0) return WireWriter().add("fork: " + std::string(std::strerror(errno))).take();
  // A timeout here is recorded, but the load still runs and its reports are returned.
  if (!read_frame(ready.read.get(), Clock::now() + 120s))
    failure = "the idle connections were not opened";

  // Taken after the idle stage, so opening the connections does not eat into the planned duration.
  // The children copy this one value and stop together.
  auto deadline = Clock::now() + plan.duration;
  std::vector<std::pair<pid_t, UniqueFd>> clients;
  for (int i = 0; i < plan.request_clients; ++i) {
    for (bool http2 : {false, true}) {
      // With request_clients at 2 this makes four processes, and the two clients below bring it to
      // six. The references are good because the child works on its own copy of this stack.
      clients.push_back(fork_reporting(
          [&, http2, i] { return encode(request_client(http2, plan, deadline, i + 1)); }));
    }
  }
  clients.push_back(fork_reporting([&] { return encode(pipelining_client(plan, deadline)); }));
  clients.push_back(fork_reporting([&] { return encode(cycle_client(plan, deadline)); }));

  std::vector<ClientReport> reports;
  // Read in the order they were forked. A lost client still gets an entry, so the number of
  // reports matches the number of clients.
  for (auto& [pid, pipe] : clients) {
    std::optional<std::string> frame;
    if (pid > 0) frame = read_frame(pipe.get(), deadline + 120s);
    if (!frame && failure.empty()) failure = "a client sent no report";
    ClientReport lost;
    lost.name = "lost client";
    lost.first_problem = "no report";
    reports.push_back(frame ? decode_client(*frame) : lost);
    if (pid > 0) {
      // Killed before the reap, which would otherwise wait for as long as the client hangs.
      if (!frame) ::kill(pid, SIGKILL);
      reap(pid);
    }
  }

  // Ends the holder's wait; its second frame is the idle report.
  write_all(release.write.get(), "x");
  std::optional<std::string> idle = read_frame(ready.read.get(), Clock::now() + 60s);
  if (!idle && failure.empty()) failure = "the idle holder sent no report";
  if (!idle) ::kill(holder, SIGKILL);
  reap(holder);

  // Layout: failure, idle report, number of clients, then one encoded report each. decode_load
  // relies on this order.
  out.add(failure).add(idle.value_or("")).add_int(static_cast<std::int64_t>(reports.size()));
  for (const ClientReport& report : reports) out.add(encode(report));
  return out.take();
}

LoadReport decode_load(std::string_view bytes) {
  LoadReport load;
  WireReader reader(bytes);
  load.failure = reader.next().value_or("malformed load report");
  std::string idle = reader.next().value_or("");
  // An empty idle report decodes to zeros; run_load has then already put the reason into the
  // failure.
  WireReader idle_reader(idle);
  load.idle.wanted = idle_reader.next_int().value_or(0);
  load.idle.connected = idle_reader.next_int().value_or(0);
  load.idle.open_at_end = idle_reader.next_int().value_or(0);
  load.idle.first_problem = idle_reader.next().value_or("");
  long count = reader.next_int().value_or(0);
  for (long i = 0; i < count; ++i)
    load.clients.push_back(decode_client(reader.next().value_or("")));
  // A failure sent by the load itself is kept in preference to the decoding error.
  if (!reader.ok() && load.failure.empty()) load.failure = "malformed load report";
  return load;
}

}  // namespace velora::soak
