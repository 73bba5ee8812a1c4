#include "monitor/core/core_start.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "monitor/core/core_location.hpp"
#include "monitor/core/core_monitor.hpp"
#include "monitor/core/core_owner.hpp"
#include "monitor/core/core_status.hpp"
#include "monitor/core/managed_core.hpp"
#include "shared/core_address.hpp"
#include "shared/log_buffer.hpp"
#include "shared/owner_identity.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"
#include "support/descriptor_limit.hpp"
#include "support/process.hpp"

namespace velora {

namespace {

Reply invalid_request(std::string message) {
  return error_response("invalidRequest", std::move(message), 400);
}

// The address must name a socket that the owner created: the Core, running
// with root's effective ids, connects wherever it is told.
std::optional<Reply> check_owner_socket(const std::string& address, std::uint32_t owner_uid) {
  struct stat st;
  if (::lstat(address.c_str(), &st) != 0) return invalid_request(os_error_text(errno));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != owner_uid) {
    return invalid_request("Core address is not a socket owned by the Helper owner");
  }
  return std::nullopt;
}

Command describe_core_process(const VerifiedCore& core, const std::string& address) {
  Command command;
  command.program = core.executable;
  // The very file that was hashed runs: a path swapped after the check
  // changes nothing.
  command.program_fd = core.file.get();
  command.argv = {core.executable, address};
  command.working_directory = core.directory;
  // The service manager's notification socket is the service's own: a Core
  // must not be able to speak for it.
  command.withheld_environment = {"NOTIFY_SOCKET"};
  command.stdin_mode = Stdio::Inherit;
  command.stdout_mode = Stdio::Inherit;
  command.stderr_mode = Stdio::Pipe;
  // Whatever the Core starts stays in its group, and goes when it is released.
  command.new_process_group = true;
  // The helper's own raised limit is not the Core's business.
  command.descriptor_soft_limit = original_descriptor_soft_limit();
  return command;
}

// The log keeps the launch failure's bare text, as its clients know it; the
// journal says what failed.
Reply launch_failed(const Error& error) {
  log_message_with_system_text(
      error.message(), "Helper could not launch the Core: " + error.message(), LogPriority::Error);
  ErrorResponse reply{"processLaunchFailed", error.message(), std::nullopt};
  if (auto os_error = error.os_error()) reply.details = ErrorDetails{*os_error};
  return json_response(reply, 500);
}

std::string full_text(const Error& error) {
  std::string text;
  for (const auto& message : error.chain()) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

// A Core whose output nobody would read and whose end nobody would notice is
// not left running: it is stopped and reaped like any recorded Core. One that
// cannot be stopped is recorded after all, so that a later stop, start or the
// shutdown tries again. The request then fails as a whole.
[[noreturn]] void abandon_start(ManagedCoreSlot& slot, ManagedCore core, const Error& error) {
  const pid_t pid = core.child.pid();
  ManagedCoreSlot orphan(std::move(core));
  if (!release_managed_core(orphan)) slot = std::move(orphan);
  std::string text = full_text(error);
  log_message(text, LogPriority::Error, pid);
  throw std::runtime_error(text);
}

}  // namespace

Reply start_request(const StartParams& params) {
  if (auto refused = start_form_refusal(params)) return std::move(*refused);
  auto owner = owner_from_env();
  if (!owner) return invalid_request(owner.error().message());
  if (auto refused = check_owner_socket(params.address, owner->uid)) return std::move(*refused);

  auto slot = lock_surviving_poison(MANAGED_CORE);
  const pid_t replaced = *slot ? (*slot)->child.pid() : 0;
  if (auto released = release_managed_core(*slot); !released) {
    log_message("Helper could not release the managed Core: " + released.error().message(),
                LogPriority::Error, replaced);
    return error_response("coreStopFailed", released.error().message(), 500);
  }
  // The replaced Core's monitor finds its record gone and says nothing, and
  // its client hears only that its Core went: the journal at least tells.
  if (replaced > 0) {
    log_system_only(
        "Helper released the Core with pid " + std::to_string(replaced) + " for a new start",
        LogPriority::Info, replaced);
  }
  // Declared after the slot's guard: the verified file closes before the slot unlocks.
  auto verified = verify_core();
  if (!verified) {
    // The client has the refusal in its reply; a Core changed or gone after
    // installation is the administrator's to hear of.
    log_system_only("Helper refused to start the Core: " + verified.error().message(),
                    LogPriority::Warning);
    return error_response("coreVerificationFailed", verified.error().message(), 409);
  }

  Command command = describe_core_process(*verified, params.address);
  // The owner is read again right before the spawn, so the ids the Core gets
  // are the ones the service environment holds at that moment.
  auto owner_now = owner_from_env();
  if (!owner_now) return launch_failed(owner_now.error());
  // The address again, as late as the helper can look: a release may have
  // waited seconds since the first check, time enough for the owner to swap
  // the socket for a link to one that only root may reach. What is left is
  // the Core's own start-up, which the owner can stretch: a Core therefore
  // connects with the owner's filesystem ids and checks its peer's
  // credentials once connected.
  if (auto refused = check_owner_socket(params.address, owner_now->uid)) {
    return std::move(*refused);
  }
  adopt_core_owner(command, owner_now->uid, owner_now->gid);
  auto child = spawn(command);
  if (!child) return launch_failed(child.error());

  const pid_t pid = child->pid();
  note_core_started(pid);
  ManagedCore core{params.session_id, std::move(*child)};
  if (auto launched =
          launch(core.child.take_stderr(), params.session_id, core.child.duplicate_pidfd(), pid);
      !launched) {
    abandon_start(*slot, std::move(core), launched.error());
  }
  *slot = std::move(core);
  report_core_status(pid);
  return json_response(StartResponse{params.session_id, static_cast<std::uint32_t>(pid)}, 200);
}

}  // namespace velora
