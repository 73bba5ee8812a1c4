#pragma once

#include <string>
#include <string_view>

namespace velora::http {

// The Date value for a reply sent now, e.g. "Sun, 06 Nov 1994 08:49:37 GMT",
// in `storage`; formatted at most once a second for
// the whole process. Thread-safe.
std::string_view current_http_date(char (&storage)[32]);

// Header names arrive in any case; these compare them as HTTP does.
// Fields the codec writes itself: the framing and the date. A handler's copy
// would contradict or repeat them.
bool codec_owned_field(std::string_view name);

// Fields that only mean something for one HTTP/1.1 hop; HTTP/2 forbids them.
bool connection_specific_field(std::string_view name);

// Appends `name` with A-Z folded to lower case.
void append_lower_ascii(std::string& out, std::string_view name);

}  // namespace velora::http
