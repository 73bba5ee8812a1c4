#pragma once

#include <vector>

#include "service/linux/owner_identity.hpp"
#include "support/result.hpp"

namespace boost::asio {
class io_context;
}

namespace velora {

// The service: signal listeners, the control socket, the HTTP server over the
// owner's connections, and on SIGTERM or SIGINT an orderly drain and the
// release of the managed Core. Blocks the calling (main) thread; each of
// `workers` is run by one of the runtime's worker threads. Fails only during
// start-up.
Result<void> run_service(const std::vector<boost::asio::io_context*>& workers, OwnerIdentity owner);

}  // namespace velora
