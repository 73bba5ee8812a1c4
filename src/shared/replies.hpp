#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/reply.hpp"

namespace velora {

struct ErrorDetails {
  std::int32_t os_error;  // "osError"
};

// {"code":C,"message":M} or {"code":C,"message":M,"details":{"osError":N}}
struct ErrorResponse {
  std::string code;
  std::string message;
  std::optional<ErrorDetails> details;
};

// {"sessionId":S,"pid":P}
struct StartResponse {
  std::string session_id;
  std::uint32_t pid;
};

// {"sessionId":S,"stopped":B} or with ,"reason":R when not stopped
struct StopResponse {
  std::string session_id;
  bool stopped;
  std::optional<std::string> reason;
};

// Compact JSON, keys in declaration order, absent optionals left out;
// Content-Type "application/json" and no other header.
Reply json_response(const ErrorResponse& record, unsigned status);
Reply json_response(const StartResponse& record, unsigned status);
Reply json_response(const StopResponse& record, unsigned status);

// json_response of an ErrorResponse without details.
Reply error_response(std::string_view code, std::string message, unsigned status);

}  // namespace velora
