#pragma once

// Where the build put the programs under test.
namespace velora::test {
inline constexpr const char* HELPER_BINARY = HELPER_TEST_BINARY;       // pinned to core_double
inline constexpr const char* RELEASE_HELPER_BINARY = HELPER_RELEASE_BINARY;  // pinned to ZorvCore
inline constexpr const char* CORE_DOUBLE = CORE_DOUBLE_BINARY;
inline constexpr const char* SAMPLE_CORE = SAMPLE_CORE_BINARY;
inline constexpr const char* SOURCE_DIR = PROJECT_SOURCE_DIR;
}  // namespace velora::test
