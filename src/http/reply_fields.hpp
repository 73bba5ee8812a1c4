#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velora::http {

// The Date value of a reply sent at `when`, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(
    std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

std::string lower_ascii(std::string_view text);

// Fields the codec writes itself: the framing and the date. A handler's copy
// would contradict or repeat them.
bool codec_owned_field(std::string_view lower_name);

// Fields that only mean something for one HTTP/1.1 hop; HTTP/2 forbids them.
bool connection_specific_field(std::string_view lower_name);

}  // namespace velora::http
