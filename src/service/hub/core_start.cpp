#include "service/hub/core_start.hpp"

#include "service/hub/replies.hpp"

namespace velora {

// Placeholder until Core supervision lands.
http::Reply start_request(const StartParams&) {
  return error_response("internalError", "Core start is not built yet", 500);
}

}  // namespace velora
