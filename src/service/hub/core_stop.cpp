#include "service/hub/core_stop.hpp"

#include <mutex>

#include "service/hub/core_address.hpp"
#include "service/hub/log_buffer.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/replies.hpp"

namespace velora {

std::optional<http::Reply> stop_form_refusal(const StopParams& params) {
  if (!is_valid_session_id(params.session_id)) {
    return error_response("invalidRequest", "invalid Core session ID", 400);
  }
  return std::nullopt;
}

namespace {

http::Reply stop_without_core(ManagedCoreSlot& slot, const StopParams& params) {
  // Nothing to stop, but what an earlier release could not reap is
  // collected all the same.
  (void)release_managed_core(slot);
  return json_response(StopResponse{params.session_id, false, "notRunning"}, 200);
}

}  // namespace

http::Reply stop_task_failed(const std::string& description) {
  return error_response("internalError", "Core stop task failed: " + description, 500);
}

http::Reply stop_request(const StopParams& params) {
  if (auto refused = stop_form_refusal(params)) return std::move(*refused);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  if (!*slot) return stop_without_core(*slot, params);
  // The reply echoes the request's id, never the record's: a client must not
  // learn another session's id from a refusal.
  if ((*slot)->session_id != params.session_id) {
    return json_response(StopResponse{params.session_id, false, "sessionMismatch"}, 409);
  }
  if (auto released = release_managed_core(*slot); !released) {
    const std::string& text = released.error().message();
    log_message("Helper could not stop the managed Core: " + text, LogPriority::Error,
                (*slot)->child.pid());
    return error_response("coreStopFailed", text, 500);
  }
  return json_response(StopResponse{params.session_id, true, std::nullopt}, 200);
}

std::optional<http::Reply> stop_at_once(const StopParams& params) {
  if (auto refused = stop_form_refusal(params)) return refused;
  auto& cell = MANAGED_CORE.cell();
  std::unique_lock lock(cell.mutex, std::try_to_lock);
  if (!lock.owns_lock() || cell.value || core_leftovers_pending()) return std::nullopt;
  return stop_without_core(cell.value, params);
}

bool stop_finds_no_core() {
  auto& cell = MANAGED_CORE.cell();
  std::unique_lock lock(cell.mutex, std::try_to_lock);
  return lock.owns_lock() && !cell.value;
}

}  // namespace velora
