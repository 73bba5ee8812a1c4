// A journal that stops reading holds up nothing but the lines on their way
// to it: with a stand-in for the journal's socket whose queue is full, pings
// are all answered, a Core's standard error is still read and its end
// logged, starts and stops answer and SIGTERM ends the service; once the
// stand-in reads again, the count of the lines it missed comes ahead of the
// next line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "integration/supervision/supervision_fixture.hpp"
#include "support/unique_fd.hpp"

namespace velora::test {
namespace {

constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";
constexpr const char* MISMATCH_LINE = "Helper ping rejected a Core SHA256 mismatch";
// A systemd host's datagram queue length; the kernel's default is far shorter.
constexpr int JOURNAL_QUEUE_LENGTH = 512;

SandboxOptions with_journal() {
  SandboxOptions options;
  options.stderr_as_journal_stream = true;
  return options;
}

// In a forked child: a datagram socket made in a network namespace of its
// own (the queue length is a per-namespace setting, and the host's is not
// ours to change), bound at the journal's path in the sandbox's mount
// namespace, and handed back over `channel`.
[[noreturn]] void make_stand_in(pid_t service, int channel) {
  auto fail = [channel](const char* what) {
    std::string text = std::string(what) + ": " + std::strerror(errno);
    (void)!::send(channel, text.data(), text.size(), 0);
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare the network namespace");
  UniqueFd length(::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC));
  const std::string queue = std::to_string(JOURNAL_QUEUE_LENGTH);
  if (!length || ::write(length.get(), queue.data(), queue.size()) < 0)
    fail("set the queue length");
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) fail("socket");
  UniqueFd mounts(::open(("/proc/" + std::to_string(service) + "/ns/mnt").c_str(), O_RDONLY));
  if (!mounts || ::setns(mounts.get(), CLONE_NEWNS) != 0) fail("join the sandbox's mounts");
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, JOURNAL_SOCKET);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("bind the journal's socket");
  }
  int fd = socket.get();
  char control[CMSG_SPACE(sizeof fd)] = {};
  char byte = 'j';
  iovec data{&byte, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (::sendmsg(channel, &message, 0) != 1) fail("hand the socket over");
  ::_exit(0);
}

// The test's end of the journal's socket: it reads only when told to.
class JournalStandIn {
 public:
  explicit JournalStandIn(pid_t service) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
      failure_ = "socketpair failed";
      return;
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    pid_t child = ::fork();
    if (child == 0) make_stand_in(service, theirs.get());
    theirs.reset();
    char text[256] = {};
    iovec data{text, sizeof text - 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = child > 0 ? ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC) : -1;
    if (child > 0) ::waitpid(child, nullptr, 0);
    cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
      failure_ = got > 0 ? std::string(text) : "no socket came back";
      return;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    socket_.reset(fd);
  }

  const std::string& failure() const { return failure_; }

  // The MESSAGE and PRIORITY of the next entry, "" when none comes in time.
  struct Entry {
    std::string message;
    std::string priority;
  };
  std::optional<Entry> next(std::chrono::milliseconds timeout) {
    pollfd ready{socket_.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    std::string datagram(256 * 1024, '\0');
    ssize_t got = ::recv(socket_.get(), datagram.data(), datagram.size(), 0);
    if (got < 0) return std::nullopt;
    datagram.resize(static_cast<std::size_t>(got));
    Entry entry;
    std::size_t start = 0;
    while (start < datagram.size()) {
      std::size_t end = datagram.find('\n', start);
      if (end == std::string::npos) end = datagram.size();
      std::string field = datagram.substr(start, end - start);
      if (field.starts_with("MESSAGE=")) entry.message = field.substr(8);
      if (field.starts_with("PRIORITY=")) entry.priority = field.substr(9);
      start = end + 1;
    }
    return entry;
  }

 private:
  UniqueFd socket_;
  std::string failure_;
};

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
