#include "service/hub/core_stop.hpp"

#include "service/hub/replies.hpp"

namespace velora {

// Placeholder until Core supervision lands.
http::Reply stop_request(const StopParams&) {
  return error_response("internalError", "Core stop is not built yet", 500);
}

}  // namespace velora
