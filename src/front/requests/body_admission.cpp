#include "front/requests/body_admission.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "support/ascii.hpp"

namespace velora {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t'; }

// The digits without leading zeros, so that "007" and "7" agree; nothing
// when the value is not a plain decimal number.
std::optional<std::string_view> significant_digits(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::size_t first = value.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : value.substr(first);
}

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over one header value for the media-type grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::string_view token() {
    std::size_t start = pos_;
    while (!at_end() && is_token_char(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  void skip_whitespace() {
    while (!at_end() && is_whitespace(text_[pos_])) ++pos_;
  }
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
  bool quoted_string() {
    if (!take('"')) return false;
    while (!at_end()) {
      unsigned char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        c = text_[pos_++];
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
      } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_json_media_type(std::string_view value) {
  // media-type = type "/" subtype *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
  // A field value never includes the whitespace around it.
  std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  Scanner scan(value);
  std::string_view type = scan.token();
  if (type.empty() || !scan.take('/')) return false;
  std::string_view subtype = scan.token();
  if (subtype.empty()) return false;
  while (true) {
    scan.skip_whitespace();
    if (scan.at_end()) break;
    if (!scan.take(';')) return false;
    scan.skip_whitespace();
    if (scan.at_end()) break;
    if (scan.token().empty()) continue;  // an empty parameter: another ';' must follow
    if (!scan.take('=')) return false;
    if (scan.token().empty() && !scan.quoted_string()) return false;
  }
  return equals_ignoring_ascii_case(type, "application") &&
         equals_ignoring_ascii_case(subtype, "json");
}

namespace {

std::string_view without_whitespace(std::string_view text) {
  while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Every copy of the length, in every field, as one number: a list such as
// "5, 5" is the same as two fields that say 5, which the HTTP layer has
// framed the body by already. Nothing when a copy is no plain decimal
// number, an element of a list is empty, or two copies disagree.
std::optional<std::string_view> agreed_length(const std::vector<std::string>& values) {
  std::optional<std::string_view> digits;
  for (std::string_view value : values) {
    // A field value has no whitespace around it: only the list's separators may.
    if (value.empty() || is_whitespace(value.front()) || is_whitespace(value.back())) {
      return std::nullopt;
    }
    while (true) {
      std::size_t comma = value.find(',');
      auto copy = significant_digits(without_whitespace(value.substr(0, comma)));
      if (!copy || (digits && *copy != *digits)) return std::nullopt;
      digits = copy;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return digits;
}

}  // namespace

std::variant<std::size_t, RefusalKind> admit_json_body(const http::RequestHead& head) {
  std::optional<std::string_view> digits = agreed_length(head.content_lengths);
  if (!digits) return RefusalKind::MissingLength;
  // More digits than the limit has can only be above it, however many.
  constexpr std::size_t LIMIT_DIGITS = 4;
  static_assert(BODY_LIMIT >= 1000 && BODY_LIMIT <= 9999);
  if (digits->size() > LIMIT_DIGITS) return RefusalKind::BodyTooLarge;
  std::size_t length = 0;
  std::from_chars(digits->data(), digits->data() + digits->size(), length);
  if (length > BODY_LIMIT) return RefusalKind::BodyTooLarge;
  if (head.content_type && !is_json_media_type(*head.content_type)) {
    return RefusalKind::WrongContentType;
  }
  return length;
}

}  // namespace velora
