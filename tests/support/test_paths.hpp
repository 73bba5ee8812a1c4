#pragma once

#include <cstdlib>

// Where the build put the programs under test.
namespace velora::test {

// A test run may swap in another build of the helper and its Core double, for
// example ThreadSanitizer builds driven by tests built without it (the
// sanitizer's own thread would keep a test's children from joining the
// sandbox's namespaces). Both must be swapped together: the helper pins the
// double's digest.
inline const char* build_path(const char* variable, const char* built) {
  const char* chosen = std::getenv(variable);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

inline const char* const HELPER_BINARY = build_path("VELORA_TEST_HELPER", HELPER_TEST_BINARY);  // pinned to core_double
inline const char* const CORE_DOUBLE = build_path("VELORA_TEST_CORE_DOUBLE", CORE_DOUBLE_BINARY);
inline constexpr const char* RELEASE_HELPER_BINARY = HELPER_RELEASE_BINARY;  // pinned to ZorvCore
inline constexpr const char* SAMPLE_CORE = SAMPLE_CORE_BINARY;
inline constexpr const char* SOURCE_DIR = PROJECT_SOURCE_DIR;

}  // namespace velora::test
