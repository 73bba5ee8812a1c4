#include "front/monitor_link.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel/records.hpp"
#include "channel/transport.hpp"

namespace velora::front {
namespace {

using namespace std::chrono_literals;

std::string session_of(std::size_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032zx", n);
  return id;
}

// The monitor's end of a link. The link's reader ends the process when its
// channel ends, so both ends stay open for the life of the test process.
struct FakeMonitor {
  int front_end = -1;
  int monitor_end = -1;
  MonitorLink* link = nullptr;

  FakeMonitor() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    front_end = ends[0];
    monitor_end = ends[1];
    link = new MonitorLink(front_end);
    if (!link->start()) link = nullptr;
  }

  // The next stop the front sent, within 5 s.
  std::optional<channel::StopRecord> next_stop() {
    pollfd ready{monitor_end, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
    return take_stop();
  }
  // A stop already waiting, or none.
  std::optional<channel::StopRecord> waiting_stop() {
    pollfd ready{monitor_end, POLLIN, 0};
    if (::poll(&ready, 1, 0) != 1) return std::nullopt;
    return take_stop();
  }
  std::optional<channel::StopRecord> take_stop() {
    auto received = channel::receive_record(monitor_end, buffer);
    if (!received || !*received) return std::nullopt;
    auto stop = channel::read_stop_record(**received);
    if (!stop) return std::nullopt;
    return *stop;
  }
  void reply(const channel::StopRecord& stop) {
    auto record = channel::encode(channel::ReplyRecord{
        stop.request_id, 200, channel::ContentType::PlainText, "reply to " + stop.session_id});
    ASSERT_TRUE(record);
    ASSERT_TRUE(channel::send_record(monitor_end, *record));
  }

  std::string buffer;
};

FakeMonitor& fake_monitor() {
  static FakeMonitor* monitor = new FakeMonitor();
  return *monitor;
}

// Replies given to each request's Done, by the request's session id.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::string>> bodies;
  std::size_t count = 0;

  http::Done done_for(std::string session) {
    return [this, session](http::Reply reply) {
      std::lock_guard lock(mutex);
      bodies[session].push_back(reply.body);
      ++count;
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= expected; });
  }
};

// More requests than there are slots: the first slots' worth go out at
// once, the rest wait, and each goes out as a reply frees a slot. Replies
// that come back in any order reach the request they answer, and only it.
TEST(MonitorLink, EveryReplyReachesItsOwnRequestAcrossHeldBackOnes) {
  FakeMonitor& monitor = fake_monitor();
  ASSERT_NE(monitor.link, nullptr);
  constexpr std::size_t EXTRA = 40;
  constexpr std::size_t TOTAL = channel::MAX_REQUESTS_IN_FLIGHT + EXTRA;
  Answers answers;
  for (std::size_t n = 0; n < TOTAL; ++n) {
    monitor.link->forward_stop(StopParams{session_of(n)}, answers.done_for(session_of(n)));
  }

  std::vector<channel::StopRecord> sent;
  for (std::size_t n = 0; n < channel::MAX_REQUESTS_IN_FLIGHT; ++n) {
    auto stop = monitor.next_stop();
    ASSERT_TRUE(stop) << "stop " << n << " never came";
    sent.push_back(*stop);
  }
  // Every forward has returned: what was to be sent is sent.
  EXPECT_FALSE(monitor.waiting_stop()) << "more in flight than the monitor takes";

  std::set<std::uint64_t> ids;
  for (const auto& stop : sent) ids.insert(stop.request_id);
  // Last first: a reply finds its request whatever came before it.
  for (auto stop = sent.rbegin(); stop != sent.rend(); ++stop) monitor.reply(*stop);
  for (std::size_t n = 0; n < EXTRA; ++n) {
    auto stop = monitor.next_stop();
    ASSERT_TRUE(stop) << "held-back stop " << n << " never came";
    // Held back in order, sent in order.
    EXPECT_EQ(stop->session_id, session_of(channel::MAX_REQUESTS_IN_FLIGHT + n));
    EXPECT_TRUE(ids.insert(stop->request_id).second) << "an id given twice in flight";
    monitor.reply(*stop);
  }
  ASSERT_TRUE(answers.wait_for(TOTAL));

  std::lock_guard lock(answers.mutex);
  EXPECT_EQ(answers.count, TOTAL);
  for (std::size_t n = 0; n < TOTAL; ++n) {
    EXPECT_EQ(answers.bodies[session_of(n)], std::vector<std::string>{"reply to " + session_of(n)});
  }
}

// A form the monitor would refuse never takes a slot: it is answered here.
TEST(MonitorLink, RefusedFormIsAnsweredWithoutTheMonitor) {
  FakeMonitor& monitor = fake_monitor();
  ASSERT_NE(monitor.link, nullptr);
  Answers answers;
  monitor.link->forward_stop(StopParams{"not a session"}, answers.done_for("bad"));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_FALSE(monitor.waiting_stop());
  std::lock_guard lock(answers.mutex);
  ASSERT_EQ(answers.bodies["bad"].size(), 1u);
  EXPECT_NE(answers.bodies["bad"][0].find("invalid Core session ID"), std::string::npos);
}

}  // namespace
}  // namespace velora::front
