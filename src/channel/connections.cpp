/*
 * Passes open connections from the monitor to the front over a Unix socket pair, one descriptor
 * per datagram. The sender attaches the descriptor to a single marker byte, and the receiver
 * accepts exactly that shape. Neither side waits: a full queue and an empty one are ordinary
 * results, apart from errors. The front learns that the monitor's end has closed from a read with
 * no bytes and no descriptor.
 */
#include "channel/connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "channel/descriptors.hpp"

namespace velora::channel {
namespace {

// The one byte each hand-over carries: an empty datagram would read as the end.
constexpr char CONNECTION_BYTE = 'c';

}  // namespace

Result<ConnectionsPair> make_connections_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::last_os_error().context("make the front's connections channel");
  }
  // Both ends are owned from here on, so a failure below closes them.
  ConnectionsPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::shutdown(pair.monitor_end.get(), SHUT_RD) != 0 ||
      ::fcntl(pair.monitor_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return Error::last_os_error().context("prepare the front's connections channel");
  }
  return pair;
}

// True once the datagram is queued, false when the queue is full. The kernel takes its own
// reference, so the caller still owns connection either way.
Result<bool> send_connection(int channel, int connection) {
  char byte = CONNECTION_BYTE;
  iovec vector{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &connection, sizeof connection);
  while (::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return Error::last_os_error().context("hand a connection to the front");
  }
  return true;
}

Result<Handed> receive_connection(int channel) {
  // One byte more than a valid hand-over, so a longer datagram gives received == 2 and is refused.
  char bytes[2];
  iovec vector{bytes, sizeof bytes};
  // Room for more than one descriptor, so that a wrong datagram shows whole.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  while ((received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT)) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Handed{};
    return Error::last_os_error().context("take a connection from the monitor");
  }
  // Taken before any check, so descriptors from a refused datagram are closed with the vector.
  std::vector<UniqueFd> fds = take_descriptors(message);
  if (received == 0 && fds.empty()) return Handed{Handed::Kind::End, {}};
  bool one_connection = received == 1 && bytes[0] == CONNECTION_BYTE && fds.size() == 1 &&
                        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
  if (!one_connection) return Error("a hand-over that is not one connection");
  return Handed{Handed::Kind::Connection, std::move(fds[0])};
}

}  // namespace velora::channel
