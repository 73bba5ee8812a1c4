/*
 * Tells whether a reply asks for its connection to close, by scanning its headers with a
 * comparison that ignores ASCII case.
 */
#include "http/exchange.hpp"

namespace velora::http {

namespace {

// Only `a` is folded, so `b` must be in lower case.
bool equals_ignoring_case(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

}  // namespace

bool Reply::wants_close() const {
  for (const auto& [name, value] : headers) {
    if (equals_ignoring_case(name, "connection") && equals_ignoring_case(value, "close")) return true;
  }
  return false;
}

}  // namespace velora::http
