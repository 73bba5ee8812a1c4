#pragma once

#include <string>
#include <string_view>

#include "shared/core_file.hpp"
#include "shared/pinned_digest.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora {

// A Core file whose content matched the pinned digest.
struct VerifiedCore {
  std::string executable;  // as core_path built it; a link is not resolved
  std::string directory;   // the Core's working directory
  UniqueFd file;           // the descriptor that was hashed, close-on-exec, kept open
};

// Hashes the Core file in 4096-byte reads and compares the lower-case hex
// digest with PINNED_CORE_SHA256. The error text is the reply message of a
// failed start.
Result<VerifiedCore> verify_core();
Result<VerifiedCore> verify_core_beside(const std::string& helper_path,
                                        std::string_view pinned_digest = PINNED_CORE_SHA256);

}  // namespace velora
