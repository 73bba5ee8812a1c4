#pragma once

#include "service/linux/owner_identity.hpp"
#include "support/result.hpp"

namespace velora {

class IoWorkers;

// The service: signal listeners, the control socket, the HTTP server over the
// owner's connections, and on SIGTERM or SIGINT an orderly drain and the
// release of the managed Core. Blocks the calling (main) thread; the
// connections are served on `workers`, which are renewed when the service
// has been without a connection for a while after its memory grew. Fails
// only during start-up.
Result<void> run_service(IoWorkers& workers, OwnerIdentity owner);

}  // namespace velora
