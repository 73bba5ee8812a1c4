#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace velora {

// The owner an existing unit file records: the number on its first line that
// begins exactly with "Environment=ZORV_HELPER_OWNER_UID=". Empty when there
// is no such line or its value is not an unsigned 32-bit number.
std::optional<std::uint32_t> recorded_owner(std::string_view unit_text);

// Succeeds when no unit file exists, when it records no usable owner, or when
// it records `uid`; refuses to take over another user's installation.
Result<void> ensure_unit_is_free_for(std::uint32_t uid);

}  // namespace velora
