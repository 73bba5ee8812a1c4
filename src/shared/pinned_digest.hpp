#pragma once

namespace velora {

// The SHA-256 of the one Core executable this build may start, 64 lower-case
// hex digits. Fixed at build time; defined by a generated pin library.
extern const char PINNED_CORE_SHA256[65];

}  // namespace velora
