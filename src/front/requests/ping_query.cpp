#include "front/requests/ping_query.hpp"

#include "support/utf8.hpp"

namespace velora {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    int high = -1, low = -1;
    if (c == '%' && encoded.size() - i >= 3) {
      high = hex_value(encoded[i + 1]);
      low = hex_value(encoded[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (is_valid_utf8(bytes)) return bytes;
  return lossy_utf8(bytes);
}

std::optional<PingParams> read_ping_query(std::string_view query) {
  std::optional<PingParams> params;
  bool refused = false;
  for_each_form_pair(query, [&](std::string_view name, std::string_view value) {
    if (refused) return;
    if (form_decode(name) != "coreSha256" || params) {
      refused = true;
      return;
    }
    params.emplace(PingParams{form_decode(value)});
  });
  if (refused) return std::nullopt;
  return params;
}

}  // namespace velora
