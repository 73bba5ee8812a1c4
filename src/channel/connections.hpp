#pragma once
// How the monitor hands the front the owner's connections: a second
// SOCK_SEQPACKET pair beside the records' channel, one datagram a
// connection, one byte with the connection's descriptor beside it. The
// monitor holds the listening socket and checks each peer; the front only
// ever sees connections the monitor admitted, and never the listener.

#include <optional>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora::channel {

// Both ends, close-on-exec; the monitor's end cannot be read from, so
// nothing the front writes there reaches it.
struct ConnectionsPair {
  UniqueFd monitor_end;  // non-blocking, sends only
  UniqueFd front_end;
};
Result<ConnectionsPair> make_connections_channel();

// Hands one connection over without waiting: false when the channel is
// full (the front is not taking them), and the connection stays the
// caller's. A closed peer is an error.
Result<bool> send_connection(int channel, int connection);

// What one receive found.
struct Handed {
  enum class Kind { Connection, Nothing, End } kind = Kind::Nothing;
  UniqueFd connection;  // close-on-exec; set for Kind::Connection
};

// Takes one handed connection without waiting: Nothing when none is there,
// End when the monitor's end has closed. A datagram of any other shape (no
// descriptor, several, other bytes) is an error, and whatever came with it
// is closed.
Result<Handed> receive_connection(int channel);

}  // namespace velora::channel
