#pragma once

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velora {

// Runs systemctl (found through PATH) with the arguments and waits for it.
// Its standard streams are the helper's, so its messages reach the terminal.
Result<void> run_systemctl(const std::vector<std::string>& arguments);

}  // namespace velora
