#pragma once

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora {

// The control socket. Its directory is the unit's runtime directory ("zorv").
inline constexpr const char* SOCKET_PATH = "/run/zorv/helper.sock";

// Clears whatever exists at the path, creates a non-blocking, close-on-exec
// Unix stream socket, binds and listens (backlog -1, the kernel's maximum),
// and sets the file's mode to 0660. Registration with the event loop is the
// caller's. `path` is a seam for tests; the service uses SOCKET_PATH.
Result<UniqueFd> open_control_socket(const char* path = SOCKET_PATH);

}  // namespace velora
