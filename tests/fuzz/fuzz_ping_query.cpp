// The ping query reader on arbitrary bytes: never a crash, and what it
// accepts is always text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/requests/ping_query.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto params = velora::read_ping_query(query);
  if (params && !velora::is_valid_utf8(params->core_sha256)) std::abort();
  // Decoding never makes text longer than the escapes it came from, except by
  // the replacement characters that stand in for stray bytes.
  velora::for_each_form_pair(query, [](std::string_view name, std::string_view value) {
    for (std::string_view part : {name, value}) {
      std::string decoded = velora::form_decode(part);
      if (!velora::is_valid_utf8(decoded) || decoded.size() > 3 * part.size()) std::abort();
    }
  });
  return 0;
}
