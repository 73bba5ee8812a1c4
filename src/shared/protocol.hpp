#pragma once

#include <string_view>

namespace velora {

// The reply header that tells a client which API revision it speaks to. Sent
// on the ping replies and the BadPingQuery refusal only; never read.
inline constexpr std::string_view PROTOCOL_HEADER = "x-zorv-helper-protocol";
inline constexpr std::string_view PROTOCOL_VERSION = "6";

}  // namespace velora
