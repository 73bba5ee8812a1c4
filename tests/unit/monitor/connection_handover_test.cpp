/*
 * Tests ConnectionHandover with real sockets: clients connect to a control socket, accept_waiting
 * takes them, and the owner's connections go through a channel to a front, whose end the test
 * holds. The lookup of a client's user id is replaced by a scripted list, so no other users are
 * needed. Connections that cannot be passed on wait inside the handover up to a limit. Time is
 * passed in as an argument, so the pause after a failed accept is tested without sleeping.
 */
#include "monitor/connection_handover.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "channel/connections.hpp"
#include "monitor/system/control_socket.hpp"
#include "shared/log_buffer.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora::monitor {
namespace {

constexpr uid_t OWNER_UID = 1000;
using Clock = ConnectionHandover::Clock;

// Counts entries equal to the whole line. Callers compare two counts, since the log may already
// hold the same line from earlier.
std::size_t count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string entry; std::getline(in, entry);) count += entry == line;
  return count;
}

class HandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/helper.sock";
    auto listener = open_control_socket(path_.c_str());
    ASSERT_TRUE(listener);
    // Noted before the listener is moved into the handover, so that a test can recognise the
    // descriptor later; this copy does not own it.
    listener_fd_ = listener->get();
    handover_.emplace(std::move(*listener), OWNER_UID, [this](int) { return next_peer(); });
  }

  // Answers one lookup per accepted connection, in the order of peers_; once the list is used up,
  // every client counts as the owner.
  std::optional<uid_t> next_peer() {
    if (peers_.empty()) return OWNER_UID;
    auto peer = peers_.front();
    peers_.erase(peers_.begin());
    return peer;
  }

  // A client's end, connected: -1 in the result when the connect failed,
  // with its errno.
  std::pair<UniqueFd, int> connect_client() {
    // Non-blocking, so that a full backlog makes connect fail with EAGAIN instead of hanging the
    // test.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return {UniqueFd(), errno};
    }
    return {std::move(fd), 0};
  }

  // A front's end, attached as a new front's would be.
  UniqueFd attach_front() {
    auto pair = channel::make_connections_channel();
    EXPECT_TRUE(pair);
    // The handover owns the monitor's end from here on; the caller plays the front with the other
    // end, and dropping it closes the front's side.
    handover_->attach(std::move(pair->monitor_end));
    return std::move(pair->front_end);
  }

  // What the front finds handed over, without waiting.
  static std::vector<UniqueFd> taken(int front_end) {
    std::vector<UniqueFd> connections;
    while (true) {
      auto handed = channel::receive_connection(front_end);
      // An empty channel, an error and any other kind of message all end the loop alike.
      if (!handed || handed->kind != channel::Handed::Kind::Connection) return connections;
      connections.push_back(std::move(handed->connection));
    }
  }

  void accept_all() {
    // The tests queue at most four clients before calling this, so eight calls are enough even if
    // each takes only one. The surplus calls must return without blocking.
    for (int i = 0; i < 8; ++i) handover_->accept_waiting(Clock::now());
  }

  test::TempDir dir_;
  std::string path_;
  int listener_fd_ = -1;
  std::vector<std::optional<uid_t>> peers_;
  // Declared last and so destroyed first, while peers_, which its callback reads, and the
  // directory still exist.
  std::optional<ConnectionHandover> handover_;
};

// True when the other end closed without sending a byte.
bool closed_unanswered(int fd) {
  pollfd readable{fd, POLLIN, 0};
  // The limit of ten seconds turns a connection that stays open into a failure instead of a hang.
  // Afterwards recv gives 0 only for an orderly close; a byte gives 1 and an error -1, and both
  // count as false.
  if (::poll(&readable, 1, 10000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST_F(HandoverTest, OnlyTheOwnersConnectionsReachTheFront) {
  UniqueFd front = attach_front();
  // In order of connection: root, another user, a peer whose id is unknown, and the owner. Even
  // root is turned away, so only clients[3] may arrive.
  peers_ = {0u, 1001u, std::nullopt, OWNER_UID};
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(connect_client().first);
  std::string before = log_snapshot();
  accept_all();
  auto handed = taken(front.get());
  ASSERT_EQ(handed.size(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_unanswered(clients[i].get())) << i;
  // The one handed over is the owner's client, non-blocking and close-on-exec.
  ASSERT_EQ(::send(clients[3].get(), "x", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  pollfd readable{handed[0].get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  EXPECT_EQ(::recv(handed[0].get(), &byte, 1, 0), 1);
  EXPECT_NE(::fcntl(handed[0].get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(handed[0].get(), F_GETFD) & FD_CLOEXEC, 0);
  // Refused clients leave no log line, so strangers cannot fill the log.
  EXPECT_EQ(log_snapshot(), before);
}

TEST_F(HandoverTest, AFrontThatTakesNoneHoldsABoundedNumberAndTheRestAreClosed) {
  UniqueFd front = attach_front();
  // Fill the channel itself until the kernel takes no more.
  std::vector<UniqueFd> clients;
  // Ends with the first connection that no longer fits into the channel and stays in the handover.
  // Those already in the channel are not part of waiting_count.
  while (!handover_->waiting()) {
    clients.push_back(connect_client().first);
    ASSERT_TRUE(clients.back());
    accept_all();
  }
  const std::string line = "Helper has " + std::to_string(MAX_WAITING_CONNECTIONS) +
                           " connections waiting for its front: new ones are closed until it "
                           "takes some";
  std::size_t logged = count_lines(log_snapshot(), line);
  std::vector<UniqueFd> beyond;
  while (handover_->waiting_count() < MAX_WAITING_CONNECTIONS) {
    clients.push_back(connect_client().first);
    accept_all();
  }
  // These three come when the limit is already reached. They are kept apart from clients because
  // they must be closed and never reach the front.
  for (int i = 0; i < 3; ++i) {
    beyond.push_back(connect_client().first);
    accept_all();
  }
  EXPECT_EQ(handover_->waiting_count(), MAX_WAITING_CONNECTIONS);
  for (auto& fd : beyond) EXPECT_TRUE(closed_unanswered(fd.get()));
  EXPECT_EQ(count_lines(log_snapshot(), line), logged + 1) << "one line for the whole burst";

  // Once the front takes them, every waiting one reaches it.
  std::size_t received = 0;
  // Emptying the channel makes room and send_waiting refills it. The last refill leaves waiting()
  // false with connections still in the channel, hence one more read after the loop.
  while (handover_->waiting()) {
    received += taken(front.get()).size();
    handover_->send_waiting();
  }
  received += taken(front.get()).size();
  // Every client accepted up to the limit arrives, and none of the three beyond it does.
  EXPECT_EQ(received, clients.size());
}

TEST_F(HandoverTest, ConnectionsWaitingWhileNoFrontRunsGoToTheNextOne) {
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_client().first);
  accept_all();
  EXPECT_EQ(handover_->waiting_count(), 3u);
  // Attaching alone must pass on the three waiting connections; the test makes no call to
  // send_waiting.
  UniqueFd front = attach_front();
  EXPECT_EQ(taken(front.get()).size(), 3u);
  EXPECT_FALSE(handover_->waiting());
}

TEST_F(HandoverTest, ClosingTheListenerRefusesNewClientsAtOnceAndClosesTheWaiting) {
  auto [waiting, refused] = connect_client();
  accept_all();
  ASSERT_EQ(handover_->waiting_count(), 1u);
  handover_->close_listener();
  // -1 stands for no descriptor to watch.
  EXPECT_EQ(handover_->listener_to_watch(Clock::now()), -1);
  EXPECT_TRUE(closed_unanswered(waiting.get()));
  auto [none, error] = connect_client();
  EXPECT_FALSE(none);
  // ECONNREFUSED and not ENOENT: the socket's file is still there, but nothing listens on it.
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(HandoverTest, AFailedAcceptIsLoggedAndTheListenerRestsASecond) {
#ifdef VELORA_UNDEFINED_SANITIZER
  // Its vptr checks open a pipe to probe memory: with no descriptor left
  // they report false errors. The normal build runs this test.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour sanitizer";
#endif
  UniqueFd front = attach_front();
  UniqueFd client = connect_client().first;
  ASSERT_TRUE(client);
  const std::string line =
      "Helper could not accept a connection: Too many open files (os error 24)";
  std::size_t before = count_lines(log_snapshot(), line);

  rlimit original;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // F_DUPFD returns the lowest free descriptor, so every number below it is in use. If that is 9,
  // a limit of 9 allows only 0 to 8, all taken, and the next accept fails with EMFILE.
  int highest = ::fcntl(0, F_DUPFD, 0);
  ::close(highest);
  rlimit tight = original;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(highest);
  // Read once, so that the end of the rest can be compared exactly.
  const auto now = Clock::now();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // No check stands between the two limit changes that could leave the test early with the tight
  // limit in force.
  handover_->accept_waiting(now);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

  EXPECT_EQ(count_lines(log_snapshot(), line), before + 1);
  ASSERT_TRUE(handover_->rest_ends());
  EXPECT_EQ(*handover_->rest_ends(), now + ACCEPT_PAUSE);
  // Resting: not watched, and not accepted from even when asked.
  EXPECT_EQ(handover_->listener_to_watch(now + ACCEPT_PAUSE / 2), -1);
  // The client is still queued in the kernel, because the failed accept did not consume it.
  handover_->accept_waiting(now + ACCEPT_PAUSE / 2);
  EXPECT_TRUE(taken(front.get()).empty());
  // After the rest the waiting client is taken.
  EXPECT_EQ(handover_->listener_to_watch(now + ACCEPT_PAUSE), listener_fd_);
  handover_->accept_waiting(now + ACCEPT_PAUSE);
  EXPECT_EQ(taken(front.get()).size(), 1u);
  EXPECT_FALSE(handover_->rest_ends());
}

}  // namespace
}  // namespace velora::monitor
