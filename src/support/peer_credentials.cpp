#include "support/peer_credentials.hpp"

#include <sys/socket.h>

namespace velora {

std::optional<uid_t> peer_uid(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  static_assert(sizeof(ucred) == 12);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
  if (length != sizeof credentials) return {};
  return credentials.uid;
}

}  // namespace velora
