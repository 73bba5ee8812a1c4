#pragma once

#include <string>
#include <string_view>

#include "shared/owner_identity.hpp"
#include "support/result.hpp"

namespace velora {

inline constexpr const char* UNIT_PATH = "/etc/systemd/system/zorv-helper.service";
inline constexpr const char* UNIT_NAME = "zorv-helper";
// systemd creates /run/<this> for the service; the control socket lives there.
inline constexpr const char* RUNTIME_DIRECTORY_NAME = "zorv";

// The executable path as the first word of ExecStart=, in double quotes.
// Fails for a path that systemd refuses to run whatever the quoting (a
// control character, a quote or a backslash).
Result<std::string> quote_exec_start(std::string_view path);

// The whole unit file, every line ended by a line feed.
std::string render_unit(std::string_view quoted_path, OwnerIdentity owner);

}  // namespace velora
