#pragma once

#include "service/linux/owner_identity.hpp"
#include "support/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velora {

// The service: signal listeners, the control socket, the HTTP server over the
// owner's connections, and on SIGTERM or SIGINT an orderly drain and the
// release of the managed Core. Blocks the calling (main) thread; `io` is run
// by the runtime's worker threads. Fails only during start-up.
Result<void> run_service(boost::asio::io_context& io, OwnerIdentity owner);

}  // namespace velora
