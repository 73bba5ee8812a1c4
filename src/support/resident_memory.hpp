#pragma once

#include <optional>

namespace velora {

// This process's resident anonymous memory (its heap, stacks and arenas,
// not the pages of its files), in KiB; nothing when /proc cannot say.
std::optional<long> anonymous_resident_kib();

}  // namespace velora
