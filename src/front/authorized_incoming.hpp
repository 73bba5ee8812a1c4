#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <optional>

#include "shared/owner_identity.hpp"
#include "support/error.hpp"
#include "support/peer_credentials.hpp"
#include "support/unique_fd.hpp"

namespace velora {

// The stream of the owner's connections, as the monitor hands them over on
// the connections channel (channel/connections.hpp): the monitor accepts and
// checks each peer; the peer is checked here once more, and any other is
// closed unanswered and silently. A connection that cannot be taken on is
// logged and followed by a one-second pause. Ends when the monitor's end of
// the channel closes, or when close() is called.
class AuthorizedIncoming {
 public:
  using PeerLookup = std::function<std::optional<uid_t>(int connection)>;

  // Registers the channel with the event loop; throws
  // boost::system::system_error when that fails (the channel is closed).
  AuthorizedIncoming(boost::asio::io_context& io, UniqueFd connections, OwnerIdentity owner,
                     PeerLookup lookup = peer_uid);

  // The next admitted connection: non-blocking and close-on-exec. Completes
  // with operation_aborted once close() was called or the monitor's end of
  // the channel closed.
  boost::asio::awaitable<UniqueFd> next();

  // A connection that could not be taken on after all (its registration
  // with the event loop failed): logged, then a one-second pause.
  void accept_failed(const Error& error);

  // Closes the channel at once and drops a pending pause: the monitor's
  // connections stop reaching this front.
  void close();

 private:
  boost::asio::posix::stream_descriptor connections_;
  OwnerIdentity owner_;
  PeerLookup lookup_;
  boost::asio::steady_timer retry_pause_;
  bool pausing_ = false;
  bool closed_ = false;
};

}  // namespace velora
