/*
 * Holds open connections that never read their replies while one ordinary request is timed, then
 * carries the result out as bytes. The writer and the decoder share nothing but the order of the
 * four fields, so a change to one needs the same change in the other.
 */
#include "non_reading_phase.hpp"

#include <chrono>

#include "support/http_client.hpp"
#include "support/non_reading.hpp"
#include "support/wire.hpp"

namespace velora::soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string run_non_reading(const NonReadingPlan& plan, pid_t service) {
  test::NonReadingClients clients(plan.connections,
                                  {test::h1_logs_flood(plan.bytes_each), test::h2_logs_flood()});
  NonReadingReport report;
  report.opened = clients.opened();
  report.settled = clients.settle(service, 1500ms, 60s);
  test::HttpRequest other;
  other.target = "/nowhere";
  other.timeout = 2s;
  // Timed before close_all, while the unread replies still weigh on the service. Only a 404 for
  // the unknown path yields a time.
  auto asked = Clock::now();
  test::HttpResult answer = test::http_request(other);
  if (answer.ok() && answer.status == 404) {
    report.answered_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
  } else {
    report.problem = answer.ok() ? "status " + std::to_string(answer.status) : answer.error;
  }
  clients.close_all();
  return test::WireWriter()
      .add_int(report.opened)
      .add_int(report.settled ? 1 : 0)
      .add_int(report.answered_us)
      .add(report.problem)
      .take();
}

NonReadingReport decode_non_reading(const std::string& bytes) {
  test::WireReader in(bytes);
  NonReadingReport report;
  report.opened = static_cast<int>(in.next_int().value_or(0));
  report.settled = in.next_int().value_or(0) == 1;
  // A missing time becomes -1, since 0 would read as an answer.
  report.answered_us = in.next_int().value_or(-1);
  report.problem = in.next().value_or("");
  if (!in.ok()) report.problem = "no report: " + bytes.substr(0, 200);
  return report;
}

}  // namespace velora::soak
