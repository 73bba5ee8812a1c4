#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "front/requests/refusal.hpp"
#include "http/exchange.hpp"

namespace velora {

// The largest Content-Length a JSON body may announce.
inline constexpr std::size_t BODY_LIMIT = 4096;

// The head checks of a JSON body, in the order that decides which refusal a
// bad head gets: Content-Length, its limit, then Content-Type. The length to
// read, or why the request is refused before any body byte is read.
std::variant<std::size_t, RefusalKind> admit_json_body(const http::RequestHead& head);

// A media type (type "/" subtype, optional parameters) that is application/json,
// ignoring ASCII case and parameters.
bool is_json_media_type(std::string_view value);

}  // namespace velora
