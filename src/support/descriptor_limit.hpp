#pragma once

#include <sys/resource.h>

#include <optional>

namespace velora {

// Raises the soft RLIMIT_NOFILE to the hard limit, for a service that holds
// a descriptor per connection, and remembers the soft limit it was given. A
// refusal leaves the limit as it was. Called once, at start-up, before any
// other thread exists.
void raise_descriptor_limit();

// The soft limit raise_descriptor_limit() found, which programs the service
// starts get back; empty when it was not raised.
std::optional<rlim_t> original_descriptor_soft_limit();

}  // namespace velora
