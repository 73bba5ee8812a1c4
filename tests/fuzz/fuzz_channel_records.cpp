// The channel's readers, the monitor's and the front's: a record has one
// byte form, so whatever a reader accepts must encode back to exactly the
// input, and an accepted start or stop must hold what an owner's request
// would have to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "channel/records.hpp"

namespace {

using namespace velora;

template <class Records>
void check_round_trip(std::string_view bytes, const Result<Records>& read) {
  if (!read) return;
  auto again = std::visit([](const auto& record) { return channel::encode(record); }, *read);
  if (!again || *again != bytes) std::abort();
}

void check_front_record(std::string_view bytes) {
  auto read = channel::read_front_record(bytes);
  check_round_trip(bytes, read);
  if (!read) return;
  if (const auto* start = std::get_if<channel::StartRecord>(&*read)) {
    if (!is_valid_core_address(start->address) || !is_valid_session_id(start->session_id))
      std::abort();
  }
  if (const auto* stop = std::get_if<channel::StopRecord>(&*read)) {
    if (!is_valid_session_id(stop->session_id)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_front_record(bytes);
  check_round_trip(bytes, channel::read_monitor_record(bytes));
  return 0;
}
