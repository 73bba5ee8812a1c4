#pragma once

#include "support/result.hpp"

namespace velora {

// `VeloraHelperService install`: writes and starts the systemd unit for the invoking user.
Result<void> install();
// `VeloraHelperService uninstall`: stops, disables and deletes the unit.
Result<void> uninstall();

}  // namespace velora
