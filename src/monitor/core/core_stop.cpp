#include "monitor/core/core_stop.hpp"

#include <mutex>

#include "monitor/core/managed_core.hpp"
#include "shared/core_address.hpp"
#include "shared/log_buffer.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"

namespace velora {

namespace {

Reply stop_without_core(ManagedCoreSlot& slot, const StopParams& params) {
  // Nothing to stop, but what an earlier release could not reap is
  // collected all the same.
  (void)release_managed_core(slot);
  return json_response(StopResponse{params.session_id, false, "notRunning"}, 200);
}

}  // namespace

Reply stop_request(const StopParams& params) {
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

std::optional<Reply> stop_at_once(const StopParams& params) {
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
