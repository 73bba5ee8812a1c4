#include "channel/transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "channel/descriptors.hpp"
#include "channel/records.hpp"

namespace velora::channel {

Result<std::pair<UniqueFd, UniqueFd>> make_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::last_os_error().context("make the front's channel");
  }
  return std::pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

Result<void> send_record(int channel, std::string_view record) {
  while (true) {
    ssize_t sent = ::send(channel, record.data(), record.size(), MSG_NOSIGNAL);
    if (sent >= 0) break;
    if (errno != EINTR) return Error::last_os_error().context("send a record");
  }
  return {};
}

Result<std::optional<std::string_view>> receive_record(int channel, std::string& buffer) {
  // One byte more than any record, so that a longer datagram shows as cut.
  buffer.resize(MAX_RECORD_SIZE + 1);
  // Room for a control message makes its arrival visible as MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec vector{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  while ((received = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return Error::last_os_error().context("receive a record");
  }
  if (message.msg_controllen > 0 || (message.msg_flags & MSG_CTRUNC) != 0) {
    // A descriptor that did arrive is closed here, unused.
    take_descriptors(message);
    return Error("record came with control data");
  }
  if ((message.msg_flags & MSG_TRUNC) != 0 ||
      static_cast<std::size_t>(received) > MAX_RECORD_SIZE) {
    return Error("record of more than " + std::to_string(MAX_RECORD_SIZE) + " bytes");
  }
  if (received == 0) return std::optional<std::string_view>();
  return std::optional<std::string_view>(
      std::string_view(buffer.data(), static_cast<std::size_t>(received)));
}

}  // namespace velora::channel
