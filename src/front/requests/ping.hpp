#pragma once

#include <string>

#include "http/exchange.hpp"
#include "shared/params.hpp"
#include "support/result.hpp"

namespace velora {

// GET /ping, on a blocking-pool thread: the client's expected Core digest
// against the pinned one, then whether ZorvCore can be opened beside the
// helper. Always a complete reply, every one with the protocol header.
http::Reply ping_request(const PingParams& params);

// The same, with the helper's path read through `proc_self`, a descriptor of
// the process's own /proc directory (see current_exe_at).
http::Reply ping_request_at(const PingParams& params, int proc_self);

// The same, for a helper whose own path is `helper_path`.
http::Reply ping_request_beside(const PingParams& params, const Result<std::string>& helper_path);

// The plain-text ping reply: 200 with the helper's path, or 409 with the
// error's text.
http::Reply ping_response(const Result<std::string>& helper_path);
http::Reply ping_response(Result<std::string>&& helper_path);

}  // namespace velora
