// Header checks and routing on arbitrary heads: never a crash, and nothing
// passes the guard that does not name an allowed host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "front/requests/client_guard.hpp"
#include "front/requests/ping.hpp"
#include "front/requests/routes.hpp"
#include "http/exchange.hpp"
#include "support/blocking_pool.hpp"

namespace {

// Input: one flags byte, then method, target, origin, host, content-length
// and content-type separated by line feeds.
velora::http::RequestHead head_from(std::string_view input) {
  velora::http::RequestHead head;
  unsigned flags = input.empty() ? 0 : static_cast<unsigned char>(input.front());
  if (!input.empty()) input.remove_prefix(1);
  // Takes the text up to the next line feed, or all that remains; once the input is used up,
  // further calls give empty strings.
  auto next = [&input] {
    std::size_t end = input.find('\n');
    std::string field(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return field;
  };
  head.method = next();
  head.target = next();
  // All four are read whatever the flags say, so a flag bit never shifts the later fields.
  std::string origin = next(), host = next(), length = next(), type = next();
  if (flags & 1) head.origin = origin;
  if (flags & 2) head.host = host;
  if (flags & 4) head.content_lengths.push_back(length);
  // This reads a seventh field: flags 12 give two lengths, flags 8 only this one.
  if (flags & 8) head.content_lengths.push_back(next());
  if (flags & 16) head.content_type = type;
  return head;
}

bool contains_allowed_name(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return lower.find("127.0.0.1") != std::string::npos ||
         lower.find("localhost") != std::string::npos ||
         lower.find("velorahelperservice") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  velora::http::RequestHead head = head_from(input);

  auto refusal = velora::check_client(head.origin, head.host);
  if (!refusal) {
    if (head.origin) std::abort();
    if (head.host &&
        (!velora::is_plain_header_value(*head.host) || !contains_allowed_name(*head.host))) {
      std::abort();
    }
  }

  // Only the admission is driven: no start or stop is ever served here.
  static const auto tree = velora::routes_with(velora::blocking_pool(),
                                               velora::RouteHandlers{velora::ping_request, {}, {}});
  velora::http::Admission admission = tree->admit(head);
  if (const auto* read = std::get_if<velora::http::ReadBody>(&admission)) {
    if (refusal || read->length > 4096) std::abort();
  }
  return 0;
}
