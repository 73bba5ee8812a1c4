#include "shared/request_forms.hpp"

#include "shared/core_address.hpp"
#include "shared/replies.hpp"

namespace velora {

std::optional<Reply> start_form_refusal(const StartParams& params) {
  if (!is_valid_core_address(params.address)) {
    return error_response("invalidRequest", "invalid Core address", 400);
  }
  if (!is_valid_session_id(params.session_id)) {
    return error_response("invalidRequest", "invalid Core session ID", 400);
  }
  return std::nullopt;
}

std::optional<Reply> stop_form_refusal(const StopParams& params) {
  if (!is_valid_session_id(params.session_id)) {
    return error_response("invalidRequest", "invalid Core session ID", 400);
  }
  return std::nullopt;
}

Reply start_task_failed(const std::string& description) {
  return error_response("internalError", "Core start task failed: " + description, 500);
}

Reply stop_task_failed(const std::string& description) {
  return error_response("internalError", "Core stop task failed: " + description, 500);
}

}  // namespace velora
