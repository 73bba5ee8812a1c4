#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/params.hpp"

namespace velora {

// Splits an application/x-www-form-urlencoded text the way browsers and URL
// libraries do: pairs on '&', empty ones skipped, name and value on the first
// '='. Calls visit(name, value) with both still encoded; decode with form_decode.
template <class Visit>
void for_each_form_pair(std::string_view input, Visit&& visit) {
  while (true) {
    std::size_t amp = input.find('&');
    std::string_view pair = input.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        visit(pair, std::string_view());
      } else {
        visit(pair.substr(0, eq), pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return;
    input.remove_prefix(amp + 1);
  }
}

// One encoded name or value as text: '+' is a space, %XX with two hex digits
// is that byte, a '%' without them stays as it is; any byte is accepted, and
// bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view encoded);

// The query of GET /ping (without '?'): exactly one coreSha256 and no other key.
std::optional<PingParams> read_ping_query(std::string_view query);

}  // namespace velora
