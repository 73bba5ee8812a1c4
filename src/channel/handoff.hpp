#pragma once
// How the monitor hands a front what it serves with. The front is the
// helper's own image, started with no command word and with exactly these
// two descriptors open beside its standard streams: nothing else tells it
// apart, so the command line means what it always has.

namespace velora::channel {

// The front's end of the channel the monitor hands the owner's connections
// over (connections.hpp). The front never holds the listening socket.
inline constexpr int HANDED_CONNECTIONS = 3;
// The front's end of its SOCK_SEQPACKET channel to the monitor.
inline constexpr int HANDED_CHANNEL = 4;

// Whether this process was started as a front: both are Unix seqpacket
// sockets that root made, in this process's parent. A service started by
// the service manager has neither.
bool started_as_front();

}  // namespace velora::channel
