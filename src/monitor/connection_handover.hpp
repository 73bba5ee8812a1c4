#pragma once
// The monitor's side of every connection: it holds the listening socket,
// accepts, reads the peer's credentials (a number the kernel keeps, no byte
// of the client's) and hands each of the owner's connections to the front.
// Nothing here waits on the front: a connection the front does not take at
// once waits in a bounded queue, and beyond it is closed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "support/peer_credentials.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora::monitor {

// Connections accepted and not yet handed to a front: a front that does not
// take them, or one that is being replaced, holds no more than these.
inline constexpr std::size_t MAX_WAITING_CONNECTIONS = 64;
// Accepts one round of the monitor's loop takes at most: the signals and
// the front are looked at in between.
inline constexpr std::size_t ACCEPTS_PER_ROUND = 64;
// After a failed accept (no descriptor left, say) the listener rests this
// long, so that a lasting failure neither spins nor floods the log.
inline constexpr std::chrono::seconds ACCEPT_PAUSE{1};

class ConnectionHandover {
 public:
  using Clock = std::chrono::steady_clock;
  using PeerLookup = std::function<std::optional<uid_t>(int connection)>;

  ConnectionHandover(UniqueFd listener, uid_t owner_uid, PeerLookup lookup = peer_uid);

  // The descriptor to wait on for new connections: -1 once closed or while
  // the listener rests after a failed accept.
  int listener_to_watch(Clock::time_point now) const;
  // When a rest after a failed accept ends.
  std::optional<Clock::time_point> rest_ends() const { return rest_until_; }

  // The front's end to hand connections to (the monitor's end of the pair);
  // an empty one while there is no front.
  void attach(UniqueFd channel);
  void detach() { channel_.reset(); }
  int channel() const { return channel_.get(); }
  // Whether connections wait for the channel to take them.
  bool waiting() const { return channel_ && !waiting_.empty(); }
  std::size_t waiting_count() const { return waiting_.size(); }

  // Accepts what the listener holds, up to ACCEPTS_PER_ROUND: closes a
  // non-owner's connection at once, unanswered and unlogged, and hands an
  // owner's on, or keeps it waiting while the front takes none.
  void accept_waiting(Clock::time_point now);

  // Hands waiting connections on while the channel takes them. A channel
  // that fails is given up (the front's end is ending).
  void send_waiting();

  // At shutdown, before anything else: the listening socket is closed, so
  // that a client connecting from now on is refused at once, and the
  // connections not yet handed over are closed with it.
  void close_listener();

 private:
  void admit(UniqueFd connection);
  void keep_waiting(UniqueFd connection);

  UniqueFd listener_;
  uid_t owner_uid_;
  PeerLookup lookup_;
  UniqueFd channel_;
  std::deque<UniqueFd> waiting_;
  std::optional<Clock::time_point> rest_until_;
  bool full_logged_ = false;
};

}  // namespace velora::monitor
