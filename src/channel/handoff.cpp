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

// A socket pair carries the credentials of the process that made it.
bool made_by_root_parent(int fd) {
  if (!socket_option(fd, SO_DOMAIN, AF_UNIX) || !socket_option(fd, SO_TYPE, SOCK_SEQPACKET)) {
    return false;
  }
  ucred maker{};
  socklen_t length = sizeof maker;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &maker, &length) == 0 &&
         length == sizeof maker && maker.uid == 0 && maker.pid == ::getppid();
}

}  // namespace

bool started_as_front() {
  return made_by_root_parent(HANDED_CONNECTIONS) && made_by_root_parent(HANDED_CHANNEL);
}

}  // namespace velora::channel
