#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "front/requests/refusal.hpp"

namespace velora {

// The names a local client may put in Host, compared ignoring ASCII case.
inline constexpr std::array<std::string_view, 3> ALLOWED_HOSTS = {"127.0.0.1", "localhost",
                                                                  "VeloraHelperService"};

// Visible ASCII, space and tab only.
bool is_plain_header_value(std::string_view value);

// A Host value that is one whole URI authority whose host is an allowed name.
bool is_allowed_host(std::string_view value);

// The header checks every request passes before routing: a browser page
// (any Origin) or a non-local Host is refused. Empty when the client may go on.
std::optional<RefusalKind> check_client(const std::optional<std::string>& origin,
                                        const std::optional<std::string>& host);

}  // namespace velora
