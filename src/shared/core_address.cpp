#include "shared/core_address.hpp"

#include <algorithm>

namespace velora {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_valid_core_address(std::string_view address) {
  if (!address.starts_with(CORE_ADDRESS_PREFIX)) return false;
  address.remove_prefix(CORE_ADDRESS_PREFIX.size());
  if (!address.ends_with(CORE_ADDRESS_SUFFIX)) return false;
  address.remove_suffix(CORE_ADDRESS_SUFFIX.size());
  return !address.empty() && address.size() <= 10 &&
         std::all_of(address.begin(), address.end(), is_ascii_digit);
}

bool is_valid_session_id(std::string_view session_id) {
  return session_id.size() == 32 && std::all_of(session_id.begin(), session_id.end(), [](char c) {
           return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace velora
