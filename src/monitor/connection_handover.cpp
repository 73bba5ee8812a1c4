/*
 * Accepts connections, drops those whose peer is not the owner, and passes the rest to the front's
 * channel in order of arrival. What cannot be sent at once joins a queue that attach and
 * send_waiting empty. The object takes no lock, so its calls must not overlap.
 */
#include "monitor/connection_handover.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "channel/connections.hpp"
#include "shared/log_buffer.hpp"
#include "support/error.hpp"

namespace velora::monitor {

ConnectionHandover::ConnectionHandover(UniqueFd listener, uid_t owner_uid, PeerLookup lookup)
    : listener_(std::move(listener)), owner_uid_(owner_uid), lookup_(std::move(lookup)) {}

// The rest ends at its exact moment: after a failure at 10 s, 10.9 s still gives -1 and 11 s gives
// the descriptor again.
int ConnectionHandover::listener_to_watch(Clock::time_point now) const {
  if (!listener_) return -1;
  if (rest_until_ && now < *rest_until_) return -1;
  return listener_.get();
}

void ConnectionHandover::attach(UniqueFd channel) {
  channel_ = std::move(channel);
  send_waiting();
}

void ConnectionHandover::accept_waiting(Clock::time_point now) {
  if (!listener_) return;
  if (rest_until_) {
    if (now < *rest_until_) return;
    rest_until_.reset();
  }
  for (std::size_t round = 0; round < ACCEPTS_PER_ROUND; ++round) {
    // Non-blocking and close-on-exec: a connection must never leak into a Core.
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      // The client gave up before it was accepted.
      if (error == EINTR || error == ECONNABORTED) continue;
      log_message("Helper could not accept a connection: " + Error::from_errno(error).message(),
                  LogPriority::Error);
      rest_until_ = now + ACCEPT_PAUSE;
      return;
    }
    std::optional<uid_t> uid = lookup_(connection.get());
    // Anyone else is closed unanswered: nothing read, nothing written, nothing logged.
    if (uid && *uid == owner_uid_) admit(std::move(connection));
  }
}

void ConnectionHandover::admit(UniqueFd connection) {
  // Sending directly while others wait would let a newer connection overtake older ones.
  if (channel_ && waiting_.empty()) {
    // An error gives up the channel and false means it takes none now: both queue the connection.
    // After true, our own descriptor closes on return.
    auto sent = channel::send_connection(channel_.get(), connection.get());
    if (!sent) {
      channel_.reset();
    } else if (*sent) {
      return;
    }
  }
  keep_waiting(std::move(connection));
}

void ConnectionHandover::keep_waiting(UniqueFd connection) {
  if (waiting_.size() < MAX_WAITING_CONNECTIONS) {
    waiting_.push_back(std::move(connection));
    return;
  }
  // Once per burst: until the front takes connections again.
  if (!full_logged_) {
    full_logged_ = true;
    log_message("Helper has " + std::to_string(MAX_WAITING_CONNECTIONS) +
                    " connections waiting for its front: new ones are closed until it takes some",
                LogPriority::Warning);
  }
}

void ConnectionHandover::send_waiting() {
  while (channel_ && !waiting_.empty()) {
    auto sent = channel::send_connection(channel_.get(), waiting_.front().get());
    if (!sent) {
      channel_.reset();
      return;
    }
    if (!*sent) return;
    // Removed only once sent, so a connection whose send failed stays first in line for the next
    // channel.
    waiting_.pop_front();
  }
  // Only an emptied queue allows the warning again: one that falls from 64 to 63 and refills stays
  // quiet.
  if (waiting_.empty()) full_logged_ = false;
}

void ConnectionHandover::close_listener() {
  listener_.reset();
  rest_until_.reset();
  waiting_.clear();
}

}  // namespace velora::monitor
