#include "channel/handoff.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace velora::channel {
namespace {

bool socket_option(int fd, int option, int expected) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 && length == sizeof value &&
         value == expected;
}

}  // namespace

bool started_as_front() {
  if (!socket_option(HANDED_LISTENER, SO_DOMAIN, AF_UNIX) ||
      !socket_option(HANDED_LISTENER, SO_TYPE, SOCK_STREAM) ||
      !socket_option(HANDED_LISTENER, SO_ACCEPTCONN, 1) ||
      !socket_option(HANDED_CHANNEL, SO_DOMAIN, AF_UNIX) ||
      !socket_option(HANDED_CHANNEL, SO_TYPE, SOCK_SEQPACKET)) {
    return false;
  }
  // A socket pair carries the credentials of the process that made it.
  ucred maker{};
  socklen_t length = sizeof maker;
  return ::getsockopt(HANDED_CHANNEL, SOL_SOCKET, SO_PEERCRED, &maker, &length) == 0 &&
         length == sizeof maker && maker.uid == 0 && maker.pid == ::getppid();
}

}  // namespace velora::channel
