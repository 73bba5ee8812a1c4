#include "front/authorized_incoming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "shared/log_buffer.hpp"
#include "monitor/system/control_socket.hpp"

namespace velora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr OwnerIdentity OWNER{1000, 1000};

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// True when the peer closed without sending a byte.
bool closed_unanswered(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::size_t count = 0;
  for (std::string entry; std::getline(in, entry);) count += entry == line;
  return count;
}

class AuthorizedIncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/incoming-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/helper.sock";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs next() on `io` until it yields or `limit` passes.
  std::optional<UniqueFd> next_within(AuthorizedIncoming& incoming, std::chrono::milliseconds limit) {
    std::optional<UniqueFd> yielded;
    asio::co_spawn(io_, incoming.next(), [&](std::exception_ptr, UniqueFd fd) {
      yielded = std::move(fd);
    });
    io_.restart();
    io_.run_for(limit);
    return yielded;
  }

  asio::io_context io_;
  std::string dir_;
  std::string path_;
};

TEST_F(AuthorizedIncomingTest, YieldsOnlyTheOwnersConnections) {
  auto listener = open_control_socket(path_.c_str());
  ASSERT_TRUE(listener);
  // The peers, in the order they connect, as the lookup reports them.
  std::vector<std::optional<uid_t>> peers = {0u, 1001u, std::nullopt, OWNER.uid};
  std::size_t asked = 0;
  AuthorizedIncoming incoming(io_, std::move(*listener), OWNER, [&](int) { return peers[asked++]; });
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < peers.size(); ++i) clients.push_back(connect_to(path_));
  std::string logs_before = log_snapshot();

  auto yielded = next_within(incoming, 5s);
  ASSERT_TRUE(yielded && yielded->valid());
  EXPECT_EQ(asked, 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(closed_unanswered(clients[i].get())) << i;
  EXPECT_NE(::fcntl(yielded->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(yielded->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(log_snapshot(), logs_before);
}

TEST_F(AuthorizedIncomingTest, PeerCredentialsAreThoseOfTheConnectingProcess) {
  auto listener = open_control_socket(path_.c_str());
  ASSERT_TRUE(listener);
  AuthorizedIncoming incoming(io_, std::move(*listener), OWNER);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);

  // Root first (refused), then a child that drops to the owner's uid.
  UniqueFd as_root = connect_to(path_);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(OWNER.gid, OWNER.gid, OWNER.gid) != 0 || ::setresuid(OWNER.uid, OWNER.uid, OWNER.uid) != 0) _exit(2);
    UniqueFd fd = connect_to(path_);
    if (!fd) _exit(3);
    // Changing ids after connecting changes nothing: credentials are taken at connect.
    char byte;
    _exit(::recv(fd.get(), &byte, 1, 0) == 0 ? 0 : 4);
  }
  auto yielded = next_within(incoming, 5s);
  ASSERT_TRUE(yielded && yielded->valid());
  EXPECT_EQ(peer_uid(yielded->get()), std::optional<uid_t>(OWNER.uid));
  EXPECT_TRUE(closed_unanswered(as_root.get()));
  yielded->reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AuthorizedIncomingTest, AcceptFailuresAreLoggedOncePerSecondAndRecover) {
#ifdef VELORA_UNDEFINED_SANITIZER
  // Its vptr checks open a pipe to probe memory: with no descriptor left
  // they report false errors. The normal build runs this test.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour sanitizer";
#endif
  auto listener = open_control_socket(path_.c_str());
  ASSERT_TRUE(listener);
  AuthorizedIncoming incoming(io_, std::move(*listener), OWNER, [](int) { return OWNER.uid; });
  UniqueFd client = connect_to(path_);
  ASSERT_TRUE(client);

  // No descriptor left: accept4 fails with EMFILE while the client waits.
  rlimit original;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int highest = ::fcntl(0, F_DUPFD, 0);
  ::close(highest);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(highest);

  const std::string line = "Helper could not accept a connection: Too many open files (os error 24)";
  std::size_t before = count_lines(log_snapshot(), line);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::optional<UniqueFd> yielded;
  asio::co_spawn(io_, incoming.next(), [&](std::exception_ptr, UniqueFd fd) { yielded = std::move(fd); });
  io_.run_for(2500ms);
  std::string logs = log_snapshot();
  // Nothing else runs while no descriptor is left (the sanitizers' runtime
  // needs some for its own checks).
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  std::size_t failures = count_lines(logs, line) - before;
  EXPECT_GE(failures, 2u);
  EXPECT_LE(failures, 3u);
  EXPECT_FALSE(yielded);

  io_.restart();
  io_.run_for(1500ms);
  ASSERT_TRUE(yielded && yielded->valid());
}

TEST_F(AuthorizedIncomingTest, CloseEndsAPendingWaitAndPause) {
  auto listener = open_control_socket(path_.c_str());
  ASSERT_TRUE(listener);
  AuthorizedIncoming incoming(io_, std::move(*listener), OWNER);
  bool ended = false;
  asio::co_spawn(io_, incoming.next(), [&](std::exception_ptr error, UniqueFd) { ended = error != nullptr; });
  io_.run_for(50ms);
  incoming.close();
  io_.restart();
  io_.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(connect_to(path_));  // refused: nobody listens any more
}

}  // namespace
}  // namespace velora
