#pragma once
// The channel between front and monitor: a pair of SOCK_SEQPACKET sockets,
// so that the kernel keeps each record whole and in order, and one end's
// close reads as the end at the other.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora::channel {

// Both ends, close-on-exec: the one the front is to keep is handed over
// explicitly, never inherited by accident.
Result<std::pair<UniqueFd, UniqueFd>> make_channel();

// Sends one encoded record as one datagram. A closed peer is an error, not a
// SIGPIPE.
Result<void> send_record(int channel, std::string_view record);

// Receives one datagram into `buffer` and returns it, or nullopt at the end
// of the channel. An empty datagram reads as the end too: the kernel gives
// both as 0 bytes. A datagram longer than MAX_RECORD_SIZE, or one that
// carries descriptors or other control data (which are closed unread), is
// refused: no record is that long or comes with any.
Result<std::optional<std::string_view>> receive_record(int channel, std::string& buffer);

}  // namespace velora::channel
