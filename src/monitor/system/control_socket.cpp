#include "monitor/system/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velora {

namespace {

Error step_failed(const char* step, const char* path, int errnum) {
  return Error::from_errno(errnum).context(std::string(step) + " " + path);
}

}  // namespace

Result<UniqueFd> open_control_socket(const char* path) {
  // Anything there, a socket left by a killed run or any other file, goes;
  // a dangling link does not stat and so stays, and bind then says why.
  struct stat st;
  if (::stat(path, &st) == 0 && ::unlink(path) != 0) {
    return step_failed("remove stale", path, errno);
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return step_failed("bind", path, ENAMETOOLONG);
  std::strcpy(address.sun_path, path);

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return step_failed("bind", path, errno);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return step_failed("bind", path, errno);
  }
  if (::listen(socket.get(), -1) != 0) return step_failed("bind", path, errno);

  // By path, so the file carries the mode; its owner and group stay the
  // service's (root and the owner's primary group).
  if (::chmod(path, 0660) != 0) return step_failed("secure", path, errno);
  return socket;
}

}  // namespace velora
