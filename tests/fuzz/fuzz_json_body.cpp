// The strict JSON body reader against Boost.JSON's own parser: whatever the
// reader accepts must parse to exactly that record, and an array of exactly
// the right strings must always be accepted.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/requests/json_body.hpp"

namespace {

namespace json = boost::json;

// Aborts on a null pointer as well as on a non-string, so the result of if_contains can be passed
// straight in and a missing key counts as a mismatch. The view points into the parsed value and
// lives no longer than it.
std::string_view text(const json::value* value) {
  if (value == nullptr || !value->is_string()) std::abort();
  const json::string& s = value->get_string();
  return std::string_view(s.data(), s.size());
}

void check_start(std::string_view body, const json::value* parsed) {
  auto params = velora::read_start_params(body);
  if (params) {
    if (parsed == nullptr) std::abort();
    if (parsed->is_array()) {
      const json::array& a = parsed->get_array();
      // The size is compared first, so the short-circuit keeps a[0] and a[1] within bounds.
      if (a.size() != 2 || text(&a[0]) != params->address || text(&a[1]) != params->session_id) std::abort();
    } else {
      // as_object throws for any other kind, so an accepted bare number or string also ends the
      // run.
      const json::object& o = parsed->as_object();
      if (o.size() != 2 || text(o.if_contains("address")) != params->address ||
          text(o.if_contains("sessionId")) != params->session_id) {
        std::abort();
      }
    }
  } else if (parsed != nullptr && parsed->is_array()) {
    // Only arrays are held to acceptance. A refused object passes unchecked, since the parsed
    // object no longer shows whether a key was repeated.
    const json::array& a = parsed->get_array();
    if (a.size() == 2 && a[0].is_string() && a[1].is_string()) std::abort();
  }
}

void check_stop(std::string_view body, const json::value* parsed) {
  auto params = velora::read_stop_params(body);
  if (params) {
    if (parsed == nullptr) std::abort();
    if (parsed->is_array()) {
      const json::array& a = parsed->get_array();
      if (a.size() != 1 || text(&a[0]) != params->session_id) std::abort();
    } else {
      const json::object& o = parsed->as_object();
      if (o.size() != 1 || text(o.if_contains("sessionId")) != params->session_id) std::abort();
    }
  } else if (parsed != nullptr && parsed->is_array()) {
    const json::array& a = parsed->get_array();
    if (a.size() == 1 && a[0].is_string()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  json::value parsed = json::parse(boost::core::string_view(body.data(), body.size()), ec);
  // A null pointer means that the parse failed. The body "null" parses well and gives a non-null
  // pointer to a JSON null, so the two stay apart.
  const json::value* reference = ec ? nullptr : &parsed;
  check_start(body, reference);
  check_stop(body, reference);
  return 0;
}
