#pragma once

#include <string_view>

namespace velora {

inline constexpr std::string_view CORE_ADDRESS_PREFIX = "/tmp/ZorvSocket_";
inline constexpr std::string_view CORE_ADDRESS_SUFFIX = ".sock";

// CORE_ADDRESS_PREFIX, 1 to 10 ASCII digits, CORE_ADDRESS_SUFFIX, nothing else.
bool is_valid_core_address(std::string_view address);

// Exactly 32 characters of 0-9 and a-f: the client's name for one run of the Core.
bool is_valid_session_id(std::string_view session_id);

}  // namespace velora
