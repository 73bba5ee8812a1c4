#pragma once

#include <optional>
#include <string_view>

#include "shared/params.hpp"

namespace velora {

// One JSON text, optionally surrounded by whitespace: an object with exactly
// the record's keys, each once, or an array of its fields in order; every
// field a string. Anything else is refused as a whole, without details.
std::optional<StartParams> read_start_params(std::string_view body);
std::optional<StopParams> read_stop_params(std::string_view body);

}  // namespace velora
