// The bound on a front's lines, read against a clock the test gives; what a
// log record of the front's may hold; and the front's standard error as the
// monitor reads it, line by line into the log.
#include "monitor/front_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/front_log_bound.hpp"
#include "monitor/front_output.hpp"
#include "shared/log_buffer.hpp"
#include "support/unique_fd.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora::monitor {
namespace {

using namespace std::chrono_literals;
using Clock = FrontLogBound::Clock;

struct Offer {
  std::chrono::milliseconds at;  // since the bound started
  std::size_t bytes;
  bool admitted;
};

struct BoundCase {
  const char* what;
  std::vector<Offer> offers;
  std::size_t dropped;  // refused over the whole case
};

// 1000 bytes a second, a burst of 500; a line costs its bytes and one.
TEST(FrontLogBound, AdmitsItsRateAndBurstAndCountsTheRest) {
  const std::vector<BoundCase> cases = {
      {"the burst at once, then nothing", {{0ms, 249, true}, {0ms, 249, true}, {0ms, 0, false}}, 1},
      {"a line past the burst never fits", {{0ms, 500, false}, {10s, 500, false}}, 2},
      {"refilled at the rate",
       {{0ms, 499, true}, {100ms, 100, false}, {101ms, 99, true}, {101ms, 1, false}},
       2},
      {"a refused line costs nothing", {{0ms, 450, true}, {0ms, 100, false}, {0ms, 48, true}}, 1},
      {"quiet time fills up to the burst only",
       {{0ms, 499, true}, {60s, 499, true}, {60s, 0, false}},
       1},
      {"a clock that steps back adds nothing",
       {{1000ms, 499, true}, {500ms, 0, false}, {1001ms, 0, true}},
       1},
  };
  const Clock::time_point start{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrontLogBound bound(1000, 500, start);
    for (const auto& offer : c.offers) {
      EXPECT_EQ(bound.admit(offer.bytes, start + offer.at), offer.admitted)
          << offer.bytes << " bytes at " << offer.at.count() << " ms";
    }
    EXPECT_EQ(bound.take_dropped(), c.dropped);
    EXPECT_EQ(bound.take_dropped(), 0u);
  }
}

// The figures themselves: a ping's mismatch line at 333,000 a second (what
// a wrong digest reaches over HTTP/2, 16 connections of 10 streams) fits for
// a whole minute; lines of 64 KiB come to less than 10^9 bytes a minute.
TEST(FrontLogBound, KeepsTheOwnersLinesAndHoldsLongLinesBelowAGigabyteAMinute) {
  const std::string mismatch = "Helper ping rejected a Core SHA256 mismatch";
  const Clock::time_point start{};
  FrontLogBound pings(FRONT_LOG_BYTES_PER_SECOND, FRONT_LOG_BURST_BYTES, start);
  constexpr long RATE = 333'000;
  for (long i = 0; i < 60 * RATE; ++i) {
    if (!pings.admit(mismatch.size(), start + std::chrono::nanoseconds(i * 1'000'000'000 / RATE))) {
      FAIL() << "line " << i << " dropped";
    }
  }
  FrontLogBound long_lines(FRONT_LOG_BYTES_PER_SECOND, FRONT_LOG_BURST_BYTES, start);
  std::size_t bytes = 0;
  for (long i = 0; i < 60'000; ++i) {
    if (long_lines.admit(LOG_LINE_LIMIT, start + std::chrono::milliseconds(i))) {
      bytes += LOG_LINE_LIMIT;
    }
  }
  EXPECT_LT(bytes, 1'000'000'000u);
}

TEST(FrontLogText, RefusesWhatReadsAsMoreThanTextAndWritesItOut) {
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: taken
    std::string escaped;
  };
  const char* BREAK = "a log line that holds a line break or a NUL";
  const char* CONTROL = "a log line that holds a control character";
  const std::vector<Case> cases = {
      {"plain text\twith a tab, \xC3\xA9 and \xE2\x80\xA6", nullptr,
       "plain text\twith a tab, \xC3\xA9 and \xE2\x80\xA6"},
      {"two\nlines", BREAK, "two\\x0Alines"},
      {"carriage\rreturn", BREAK, "carriage\\x0Dreturn"},
      {std::string("nul\0", 4), BREAK, "nul\\x00"},
      {"\x1B[2Jclear", CONTROL, "\\x1B[2Jclear"},
      {"vertical\vtab and form\ffeed", CONTROL, "vertical\\x0Btab and form\\x0Cfeed"},
      {"delete\x7F", CONTROL, "delete\\x7F"},
      {"c1 \xC2\x9B"
       "31m",
       CONTROL, "c1 \\u009B31m"},
      {"line\xE2\x80\xA8separator", CONTROL, "line\\u2028separator"},
      {"paragraph\xE2\x80\xA9separator", CONTROL, "paragraph\\u2029separator"},
      // Neighbours of the refused characters are text.
      {"\xC2\xA0 no-break space, \xE2\x80\xA7 hyphenation point", nullptr,
       "\xC2\xA0 no-break space, \xE2\x80\xA7 hyphenation point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto refused = refused_log_text(c.text);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refused.has_value()) << *refused;
    } else {
      EXPECT_EQ(refused.value_or("taken"), c.refusal);
    }
    EXPECT_EQ(escape_controls(c.text), c.escaped);
  }
}

// The pipe as the front fills it, read as the monitor's loop reads it.
class FrontOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    output_.emplace(UniqueFd(fds[0]));
    writer_.reset(fds[1]);
  }

  void write_text(const std::string& text) {
    ASSERT_EQ(::write(writer_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // What entered the log since the marker.
  std::vector<std::string> logged_since(const std::string& marker) {
    return test::log_entries_from(marker);
  }

  std::optional<FrontOutput> output_;
  UniqueFd writer_;
};

TEST_F(FrontOutputTest, SplitsLinesAcrossReadsAndWritesTheirControlsOut) {
  log_message("marker: split");
  write_text("first\r\nsec");
  output_->read_available();
  write_text("ond \x1B[1mbold\x1B[0m\n\nno feed at the end");
  output_->read_available();
  EXPECT_EQ(
      logged_since("marker: split"),
      (std::vector<std::string>{"marker: split", "first", "second \\x1B[1mbold\\x1B[0m", ""}));
  writer_.reset();
  output_->read_available();
  EXPECT_EQ(output_->fd(), -1) << "the pipe's end closes it";
  EXPECT_EQ(logged_since("marker: split").back(), "no feed at the end");
  EXPECT_EQ(output_->early_report(),
            "first\\x0D\nsecond \\x1B[1mbold\\x1B[0m\n\nno feed at the end");
  output_->stop_keeping();
  EXPECT_EQ(output_->early_report(), "");
}

// A line longer than the log's bound is cut as a Core's is, after its
// controls are written out, so that the entry keeps to the bound.
TEST_F(FrontOutputTest, CutsALongLineToTheLogsBound) {
  log_message("marker: long");
  std::string line(LOG_LINE_LIMIT - 2, 'a');
  line += "\x1B";
  line += std::string(100, 'b');
  std::thread writer([&] { write_text(line + "\nafter\n"); });
  while (logged_since("marker: long").size() < 3) {
    output_->read_available();
  }
  writer.join();
  auto entries = logged_since("marker: long");
  const std::string kept = std::string(LOG_LINE_LIMIT - 2, 'a') + "\\x";
  // 4 bytes of the escape and 100 of b, less the 2 kept.
  EXPECT_EQ(entries[1], kept + " [\xE2\x80\xA6 102 bytes cut]");
  EXPECT_EQ(entries[2], "after");
}

// The front's end: what is in the pipe is read, the last line too.
TEST_F(FrontOutputTest, DrainTakesWhatIsLeftAndTheLastLine) {
  log_message("marker: drain");
  write_text("report line\nunfinished");
  output_->drain();
  EXPECT_EQ(logged_since("marker: drain"),
            (std::vector<std::string>{"marker: drain", "report line", "unfinished"}));
  EXPECT_EQ(output_->fd(), -1);
}

}  // namespace
}  // namespace velora::monitor
