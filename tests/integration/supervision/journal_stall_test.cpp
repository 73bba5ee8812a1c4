// A journal that stops reading holds up nothing but the lines on their way
// to it: with a stand-in for the journal's socket whose queue is full, pings
// are all answered, a Core's standard error is still read and its end
// logged, starts and stops answer and SIGTERM ends the service; once the
// stand-in reads again, the count of the lines it missed comes ahead of the
// next line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "integration/supervision/supervision_fixture.hpp"
#include "support/journal_stand_in.hpp"

namespace velora::test {
namespace {

constexpr const char* MISMATCH_LINE = "Helper ping rejected a Core SHA256 mismatch";

class StalledJournal : public Supervision {
 protected:
  StalledJournal() : Supervision(with_journal()) {}

  // `count` pings with a digest that is not the pinned one, from one client
  // inside; how many were answered with the mismatch.
  long mismatched_pings(int count) {
    std::string out = sandbox.as_owner(
        [count] {
          HttpRequest ping;
          ping.target = "/ping?coreSha256=" + std::string(64, '0');
          long answered = 0;
          for (int i = 0; i < count; ++i) {
            if (http_request(ping).status == 409) ++answered;
          }
          return std::to_string(answered);
        },
        120s);
    EXPECT_EQ(out.find_first_not_of("0123456789"), std::string::npos) << out;
    return out.find_first_not_of("0123456789") == std::string::npos && !out.empty() ? std::stol(out)
                                                                                    : -1;
  }
};

TEST_F(StalledJournal, EveryRequestIsAnsweredTheCoreIsReadAndSigtermEndsTheService) {
  JournalStandIn journal(sandbox.service_pid());
  ASSERT_EQ(journal.failure(), "");

  // Well past what the journal's queue and the helper's own hold.
  EXPECT_EQ(mismatched_pings(3000), 3000);

  // More than a pipe's worth of standard error, then the Core's own end.
  core_script(
      {write_step("core line\n", "write-repeat") + " 20000", write_step("last line\n"), "exit 3"});
  ASSERT_GT(start_core(), 0);
  EXPECT_TRUE(eventually([&] { return logged("Core exited on its own: exit status: 3"); }, 30s));
  EXPECT_TRUE(logged("last line"));

  core_script({});
  ASSERT_GT(start_core(), 0);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));

  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  auto status = sandbox.wait_service_exit(10s);
  ASSERT_TRUE(status.has_value()) << "the service did not end while the journal was stalled";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "");

  // The journal was full indeed: its whole queue waits there.
  int queued = 0;
  while (journal.next(0ms)) ++queued;
  EXPECT_GE(queued, JOURNAL_QUEUE_LENGTH);
}

TEST_F(StalledJournal, TheCountOfMissedLinesComesAheadOfTheNextLine) {
  JournalStandIn journal(sandbox.service_pid());
  ASSERT_EQ(journal.failure(), "");
  const long stalled = mismatched_pings(3000);
  ASSERT_EQ(stalled, 3000);

  // Read again, one more ping at a time until a line after the count has come.
  const std::regex note("([0-9]+) log lines were not sent to the journal");
  long lines = 0, missed = 0, notes = 0, pinged = stalled;
  bool after_note = false;
  const auto deadline = Clock::now() + 60s;
  while (!after_note && Clock::now() < deadline) {
    ASSERT_EQ(mismatched_pings(1), 1);
    ++pinged;
    while (auto entry = journal.next(100ms)) {
      std::smatch count;
      if (std::regex_match(entry->message, count, note)) {
        EXPECT_EQ(entry->priority, "4");
        EXPECT_EQ(notes, 0) << "a second count";
        ++notes;
        missed += std::stol(count[1]);
        continue;
      }
      EXPECT_EQ(entry->message, MISMATCH_LINE);
      ++lines;
      if (notes > 0) after_note = true;
    }
  }
  ASSERT_TRUE(after_note) << lines << " lines, " << notes << " counts";
  EXPECT_GT(missed, 0);
  // Every line either came or was counted.
  while (lines + missed < pinged) {
    auto entry = journal.next(10s);
    if (!entry) break;
    EXPECT_EQ(entry->message, MISMATCH_LINE);
    ++lines;
  }
  EXPECT_EQ(lines + missed, pinged);
  // The log buffer kept them all: its last 100 are the pings.
  EXPECT_EQ(logs(), std::vector<std::string>(100, MISMATCH_LINE));
}

}  // namespace
}  // namespace velora::test
