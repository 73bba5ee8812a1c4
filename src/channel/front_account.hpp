#pragma once
// The front's system account: the monitor checks it before it starts
// anything, the front takes its ids.

#include <sys/types.h>

#include <string_view>

#include "shared/owner_identity.hpp"
#include "support/result.hpp"

namespace velora::channel {

// Not root, not the owner, shared with no other service; the package makes it.
inline constexpr std::string_view FRONT_ACCOUNT = "_zorv-helper";

struct FrontAccount {
  uid_t uid;
  gid_t gid;
};

// FRONT_ACCOUNT's ids. A missing account, or one with root's or `owner`'s
// user or group id, is an error: the front never serves as root, and never
// as the owner, who could then signal it and whose processes would count
// against its thread limit. The monitor asks before it starts anything, so
// that the service refuses to start with the reason.
Result<FrontAccount> find_front_account(const OwnerIdentity& owner);

}  // namespace velora::channel
