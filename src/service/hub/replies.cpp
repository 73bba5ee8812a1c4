#include "service/hub/replies.hpp"

namespace velora {

// Placeholder bodies; the request hub replaces them.
http::Reply json_response(const ErrorResponse& r, unsigned status) {
  return {status, {{"content-type", "application/json"}}, "{\"code\":\"" + r.code + "\"}"};
}
http::Reply json_response(const StartResponse&, unsigned status) {
  return {status, {{"content-type", "application/json"}}, "{}"};
}
http::Reply json_response(const StopResponse&, unsigned status) {
  return {status, {{"content-type", "application/json"}}, "{}"};
}
http::Reply error_response(std::string_view code, std::string message, unsigned status) {
  return json_response(ErrorResponse{std::string(code), std::move(message), std::nullopt}, status);
}

}  // namespace velora
