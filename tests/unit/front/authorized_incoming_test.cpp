/*
 * Checks how the front takes connections that are passed to it as descriptors over a channel, and
 * that it yields just those whose peer has the owner's uid. The fixture holds both ends of that
 * channel: a test moves the front's end into an AuthorizedIncoming, plays the monitor on the other
 * end, and drives next() on a shared io_context under a deadline. Refusal is observed from the
 * client's side, as an end of stream with no bytes. One test uses real peer credentials from a
 * forked child that changes its ids, which needs root. The rest cover malformed hand-overs and the
 * ways the stream ends.
 */
#include "front/authorized_incoming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/connections.hpp"
#include "monitor/system/control_socket.hpp"
#include "shared/log_buffer.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr OwnerIdentity OWNER{1000, 1000};

// A connected pair: the client's end, and the end the monitor would have
// accepted, non-blocking as accept4 leaves it.
std::pair<UniqueFd, UniqueFd> connection_pair() {
  // A failed socketpair gives two empty descriptors, which the hand-over that follows then
  // reports.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// True when the peer closed without sending a byte.
bool closed_unanswered(int fd) {
  char byte;
  // The client's end is blocking, so this waits until the peer closes or sends. A return of 0 is
  // the end of the stream, while a byte received gives 1 and an error gives -1.
  return ::recv(fd, &byte, 1, 0) == 0;
}

class AuthorizedIncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = channel::make_connections_channel();
    ASSERT_TRUE(pair);
    monitor_end_ = std::move(pair->monitor_end);
    front_end_ = std::move(pair->front_end);
  }

  // Hands `connection` over as the monitor does.
  void hand_over(int connection) {
    // Sending passes a duplicate, and the caller still owns its descriptor. It has to close that
    // one too before the client can see the connection end.
    auto sent = channel::send_connection(monitor_end_.get(), connection);
    // Both the call and the value inside its result must be true. In this helper ASSERT returns to
    // the calling test and does not end it.
    ASSERT_TRUE(sent && *sent);
  }

  // Runs next() on `io` until it yields, fails or `limit` passes.
  struct Outcome {
    // Stays false when the limit passes first, which lets a test tell a timeout from a stream that
    // ended with an exception.
    bool done = false;
    bool aborted = false;
    UniqueFd connection;
  };
  Outcome next_within(AuthorizedIncoming& incoming, std::chrono::milliseconds limit) {
    Outcome outcome;
    asio::co_spawn(io_, incoming.next(), [&](std::exception_ptr error, UniqueFd fd) {
      outcome.done = true;
      outcome.aborted = error != nullptr;
      outcome.connection = std::move(fd);
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once without
    // this call.
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome.done && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
    return outcome;
  }

  asio::io_context io_;
  UniqueFd monitor_end_;
  UniqueFd front_end_;
};

TEST_F(AuthorizedIncomingTest, YieldsOnlyTheOwnersConnectionsAsHandedOver) {
  // The peers, in the order they are handed over, as the lookup reports them.
  std::vector<std::optional<uid_t>> peers = {0u, 1001u, std::nullopt, OWNER.uid};
  std::size_t asked = 0;
  // The lookup ignores the descriptor and answers from the list in call order, so `asked` also
  // counts how many connections were examined.
  AuthorizedIncoming incoming(io_, std::move(front_end_), OWNER,
                              [&](int) { return peers[asked++]; });
  std::vector<UniqueFd> clients;
  // `accepted` closes at the end of each pass. The copy queued in the channel is then the only
  // server end, so dropping it is what the client sees as a close.
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto [client, accepted] = connection_pair();
    hand_over(accepted.get());
    clients.push_back(std::move(client));
  }
  std::string logs_before = log_snapshot();

  // A single call to next() has to work through the three refusals and return with the fourth
  // connection.
  Outcome yielded = next_within(incoming, 10s);
  ASSERT_TRUE(yielded.done && !yielded.aborted && yielded.connection.valid());
  EXPECT_EQ(asked, 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_unanswered(clients[i].get())) << i;
  // The non-blocking flag belongs to the open socket and travels with it. Close-on-exec belongs to
  // each descriptor, so the receiving side has to set it on the new one.
  EXPECT_NE(::fcntl(yielded.connection.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(yielded.connection.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Refusing a peer must leave no trace in the log.
  EXPECT_EQ(log_snapshot(), logs_before);
}

TEST_F(AuthorizedIncomingTest, PeerCredentialsAreThoseOfTheConnectingProcess) {
  char templ[] = "/tmp/incoming-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  std::string dir = templ, path = dir + "/helper.sock";
  auto listener = open_control_socket(path.c_str());
  ASSERT_TRUE(listener);
  // mkdtemp makes the directory for its creator alone. The child needs to pass through it and to
  // write to the socket in order to connect under the owner's ids.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  AuthorizedIncoming incoming(io_, std::move(front_end_), OWNER);

  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because once the uid is no longer root the process may not change its
    // group ids. Each failure has its own exit code, which the status check at the end prints.
    if (::setresgid(OWNER.gid, OWNER.gid, OWNER.gid) != 0 ||
        ::setresuid(OWNER.uid, OWNER.uid, OWNER.uid) != 0)
      _exit(2);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has 32 bytes and fits well within sun_path.
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
    // Changing ids after connecting changes nothing: credentials are taken at connect.
    char byte;
    // Holds the connection open until the test closes its side, and exits with 0 only on a clean
    // end of stream. _exit keeps the child from running the test program's own cleanup.
    _exit(::recv(fd.get(), &byte, 1, 0) == 0 ? 0 : 4);
  }
  // Root's connection first (refused), then the owner's, as the monitor would pass them.
  auto [as_root, root_accepted] = connection_pair();
  hand_over(root_accepted.get());
  // Without this the test's own copy would keep the connection open after the refusal, and the
  // check on `as_root` would block.
  root_accepted.reset();
  pollfd readable{listener->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  UniqueFd owners(::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  ASSERT_TRUE(owners);
  hand_over(owners.get());
  owners.reset();

  Outcome yielded = next_within(incoming, 10s);
  ASSERT_TRUE(yielded.done && yielded.connection.valid());
  EXPECT_EQ(peer_uid(yielded.connection.get()), std::optional<uid_t>(OWNER.uid));
  EXPECT_TRUE(closed_unanswered(as_root.get()));
  // Must come before waitpid: the child is blocked in recv until this last copy closes, so waiting
  // first would never return.
  yielded.connection.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST_F(AuthorizedIncomingTest, AHandOverOfAnotherShapeIsLoggedAndDropped) {
  // Every peer counts as the owner here, so only the shape of a hand-over can get it dropped.
  AuthorizedIncoming incoming(io_, std::move(front_end_), OWNER, [](int) { return OWNER.uid; });
  // Bytes with no descriptor, as no monitor sends them.
  ASSERT_EQ(::send(monitor_end_.get(), "cc", 2, MSG_NOSIGNAL), 2);
  auto [client, accepted] = connection_pair();
  hand_over(accepted.get());
  // The malformed message is first in the queue, so a connection coming out shows that next() went
  // on past it.
  Outcome yielded = next_within(incoming, 10s);
  ASSERT_TRUE(yielded.done && yielded.connection.valid());
  EXPECT_EQ(test::last_log_line(),
            "Helper front could not take a connection: a hand-over that is not one connection");
}

TEST_F(AuthorizedIncomingTest, TheMonitorsEndClosingEndsTheStream) {
  AuthorizedIncoming incoming(io_, std::move(front_end_), OWNER);
  monitor_end_.reset();
  Outcome ended = next_within(incoming, 10s);
  // Both flags matter: `done` alone would also hold for a yielded connection, and a timeout sets
  // neither.
  EXPECT_TRUE(ended.done && ended.aborted);
}

TEST_F(AuthorizedIncomingTest, CloseEndsAPendingWaitAndPause) {
  AuthorizedIncoming incoming(io_, std::move(front_end_), OWNER);
  bool ended = false;
  asio::co_spawn(io_, incoming.next(),
                 [&](std::exception_ptr error, UniqueFd) { ended = error != nullptr; });
  // Lets the coroutine start and reach its wait, so that the calls below act on a next() already
  // in progress.
  io_.run_for(20ms);
  incoming.accept_failed(Error("no descriptor"));
  incoming.close();
  // The earlier run may have left the context stopped, and the pending next() can only finish if
  // it runs again.
  io_.restart();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) io_.run_for(10ms);
  EXPECT_TRUE(ended);
  // The monitor's hand-overs now fail: nothing reads them.
  auto [client, accepted] = connection_pair();
  auto sent = channel::send_connection(monitor_end_.get(), accepted.get());
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace velora
