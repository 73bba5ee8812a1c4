#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>

#include "shared/owner_identity.hpp"
#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace velora {

// The peer's user id from the kernel's SO_PEERCRED record, taken when it
// connected; empty when the record cannot be read or is not 12 bytes.
std::optional<uid_t> peer_uid(int connection);

// The stream of accepted connections whose peer runs as the owner. Others
// are closed unanswered and silently; a failed accept is logged and followed
// by a one-second pause. Never ends and never fails: close() stops it.
class AuthorizedIncoming {
 public:
  using PeerLookup = std::function<std::optional<uid_t>(int connection)>;

  // Registers the listener with the event loop; throws
  // boost::system::system_error when that fails (the listener is closed).
  AuthorizedIncoming(boost::asio::io_context& io, UniqueFd listener, OwnerIdentity owner,
                     PeerLookup lookup = peer_uid);

  // The next admitted connection: non-blocking and close-on-exec. Completes
  // with operation_aborted once close() was called.
  boost::asio::awaitable<UniqueFd> next();

  // An accepted connection that could not be taken on after all (its
  // registration with the event loop failed) counts as a failed accept:
  // logged, then a one-second pause.
  void accept_failed(const Error& error);

  // Closes the listening socket at once and drops a pending pause.
  void close();

 private:
  boost::asio::posix::stream_descriptor listener_;
  OwnerIdentity owner_;
  PeerLookup lookup_;
  boost::asio::steady_timer retry_pause_;
  bool pausing_ = false;
  bool closed_ = false;
};

}  // namespace velora
