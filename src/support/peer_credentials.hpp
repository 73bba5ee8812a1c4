#pragma once

#include <sys/types.h>

#include <optional>

namespace velora {

// The peer's user id from the kernel's SO_PEERCRED record, taken when it
// connected; empty when the record cannot be read or is not 12 bytes.
std::optional<uid_t> peer_uid(int connection);

}  // namespace velora
