#pragma once

#include "http/exchange.hpp"

namespace velora {

// GET /logs, on the worker thread: every log line, oldest first, as plain
// text that no cache may keep.
http::Reply get_logs();

}  // namespace velora
