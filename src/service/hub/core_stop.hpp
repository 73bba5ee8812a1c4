#pragma once

#include "http/exchange.hpp"
#include "service/hub/params.hpp"

namespace velora {

// POST /stop, on a blocking-pool thread: stops the Core of that session only.
http::Reply stop_request(const StopParams& params);

}  // namespace velora
