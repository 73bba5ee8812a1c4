/*
 * Puts a datagram socket where a sandboxed service looks for the journal's and hands its entries
 * to the test one by one. The constructor forks a child to change namespaces, so that the calling
 * process keeps its own; the child sends the bound socket back as an SCM_RIGHTS descriptor, or an
 * error text in its place. next() then polls that descriptor and splits one datagram into fields.
 * Check failure() before calling next().
 */
#include "support/journal_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velora::test {
namespace {

// In a forked child: the socket, made in a network namespace of its own,
// bound at the journal's path in the sandbox's mount namespace and handed
// back over `channel`.
[[noreturn]] void make_stand_in(pid_t service, int channel) {
  auto fail = [channel](const char* what) {
    std::string text = std::string(what) + ": " + std::strerror(errno);
    (void)!::send(channel, text.data(), text.size(), 0);
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNET) != 0) fail("unshare the network namespace");
  // Opened after the unshare, so the write sets the new namespace's limit. A Unix socket takes its
  // queue length from this setting when it is created, so the write has to come before socket()
  // below.
  UniqueFd length(::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC));
  const std::string queue = std::to_string(JOURNAL_QUEUE_LENGTH);
  if (!length || ::write(length.get(), queue.data(), queue.size()) < 0)
    fail("set the queue length");
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) fail("socket");
  // The pid is one of the caller's /proc, so the path is resolved before the switch to the
  // sandbox's mounts.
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
  // A descriptor needs at least one byte of data to travel with. The parent takes exactly one byte
  // as success, and the error texts are longer.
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

}  // namespace

JournalStandIn::JournalStandIn(pid_t service) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    failure_ = "socketpair failed";
    return;
  }
  UniqueFd ours(pair[0]), theirs(pair[1]);
  pid_t child = ::fork();
  if (child == 0) make_stand_in(service, theirs.get());
  theirs.reset();
  // Zero-filled and read one byte short, so an error text cut at 255 bytes still ends in a
  // terminator.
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

std::optional<JournalStandIn::Entry> JournalStandIn::next(std::chrono::milliseconds timeout) {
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
    // The offsets are the prefix lengths: "MESSAGE=hi\nPRIORITY=6\n" gives message "hi" and
    // priority "6". Other fields are passed over, and the last of a repeated name wins.
    if (field.starts_with("MESSAGE=")) entry.message = field.substr(8);
    if (field.starts_with("PRIORITY=")) entry.priority = field.substr(9);
    if (field.starts_with("ZORV_SOURCE=")) entry.source = field.substr(12);
    if (field.starts_with("ZORV_CORE_PID=")) entry.core_pid = field.substr(14);
    start = end + 1;
  }
  return entry;
}

}  // namespace velora::test
