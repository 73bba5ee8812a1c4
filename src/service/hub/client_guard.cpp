#include "service/hub/client_guard.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include "support/ascii.hpp"

namespace velora {

bool is_plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  }
  return true;
}

bool is_allowed_host(std::string_view value) {
  if (value.empty()) return false;
  auto authority =
      boost::urls::parse_authority(boost::core::string_view(value.data(), value.size()));
  if (!authority) return false;
  // The host as written: decoding escapes would let "local%68ost" through.
  boost::urls::pct_string_view host = authority->encoded_host();
  std::string_view raw(host.data(), host.size());
  for (std::string_view allowed : ALLOWED_HOSTS) {
    if (equals_ignoring_ascii_case(raw, allowed)) return true;
  }
  return false;
}

std::optional<RefusalKind> check_client(const std::optional<std::string>& origin,
                                        const std::optional<std::string>& host) {
  if (origin && !is_plain_header_value(*origin)) return RefusalKind::BadHeaderValue;
  // Tested ahead of the Origin rule, so a control byte in Host gives BadHeaderValue even when an
  // Origin is present.
  if (host && !is_plain_header_value(*host)) return RefusalKind::BadHeaderValue;
  if (origin) return RefusalKind::ForbiddenClient;
  // A missing Host passes.
  if (host && !is_allowed_host(*host)) return RefusalKind::ForbiddenClient;
  return std::nullopt;
}

}  // namespace velora
