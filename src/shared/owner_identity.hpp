#pragma once

#include <cstdint>
#include <string_view>

#include "support/result.hpp"

namespace velora {

inline constexpr const char* OWNER_UID_ENV = "ZORV_HELPER_OWNER_UID";
inline constexpr const char* OWNER_GID_ENV = "ZORV_HELPER_OWNER_GID";

// The id value that the system's set-id calls read as "no change".
inline constexpr std::uint32_t UNCHANGED_ID = 4294967295u;

// The one desktop user the helper serves. Neither id is ever 0 nor UNCHANGED_ID.
struct OwnerIdentity {
  std::uint32_t uid;
  std::uint32_t gid;
};

// The parser for every user or group id that comes from outside.
Result<std::uint32_t> parse_owner_id(std::string_view text);
// Unsigned 32-bit decimal after trimming, optional "+"; 0 accepted.
Result<std::uint32_t> parse_unsigned_id(std::string_view text);

Result<std::uint32_t> read_id_env(const char* name);
Result<OwnerIdentity> owner_from_env();

Result<std::uint32_t> invoking_user_id();
Result<std::uint32_t> primary_group_of(std::uint32_t uid);

}  // namespace velora
