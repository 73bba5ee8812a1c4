/*
 * Parses the JSON bodies of start and stop requests straight into the string fields of their
 * parameter structs, without building a document tree. Each reader pairs a list of key names with
 * a list of field pointers in the same order, and read_record runs a streaming parser whose
 * handler writes through those pointers. A body may be an object with exactly those keys, in any
 * order, or an array with exactly that many strings, in the order of the keys. Any other body
 * gives an empty optional, with no detail of what was wrong.
 */
#include "front/requests/json_body.hpp"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cassert>
#include <cstddef>
#include <span>
#include <string>

namespace velora {
namespace {

using boost::system::error_code;
using boost::core::string_view;

// A basic_parser handler that fills a record of string fields as it reads,
// so that a repeated or unknown key, a nested value or a non-string fails at
// once, before the rest of the body is looked at.
class RecordHandler {
 public:
  // The parser requires these four limits of its handler; the largest size_t leaves them
  // unbounded, so the handler's own checks bound keys and elements.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RecordHandler(std::span<const std::string_view> keys, std::span<std::string* const> fields)
      : keys_(keys), fields_(fields) {
    assert(keys.size() == fields.size() && keys.size() <= MAX_FIELDS);
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(Form::Object, ec); }
  // Unknown and repeated keys have already failed, so the member count adds nothing: only a key
  // never seen can still be wrong here.
  bool on_object_end(std::size_t, error_code& ec) {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!seen_[i]) return fail(ec);
    }
    return true;
  }
  bool on_array_begin(error_code& ec) { return open(Form::Array, ec); }
  bool on_array_end(std::size_t count, error_code& ec) { return count == keys_.size() || fail(ec); }

  // A key arrives in pieces when it contains escapes, so it is gathered before comparing; the
  // bound stops a long one early.
  bool on_key_part(string_view part, std::size_t, error_code& ec) {
    key_.append(part.data(), part.size());
    return key_.size() <= LONGEST_KEY || fail(ec);
  }
  bool on_key(string_view part, std::size_t, error_code& ec) {
    key_.append(part.data(), part.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (key_ != keys_[i]) continue;
      if (seen_[i]) return fail(ec);
      seen_[i] = true;
      target_ = fields_[i];
      key_.clear();
      return true;
    }
    return fail(ec);
  }

  bool on_string_part(string_view part, std::size_t, error_code& ec) {
    if (!string_target()) return fail(ec);
    target_->append(part.data(), part.size());
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code& ec) {
    if (!string_target()) return fail(ec);
    target_->append(part.data(), part.size());
    // Without this reset, the second string of an array would be appended to the first field
    // instead of taking the next one.
    target_ = nullptr;
    return true;
  }

  bool on_number_part(string_view, error_code& ec) { return fail(ec); }
  bool on_int64(std::int64_t, string_view, error_code& ec) { return fail(ec); }
  bool on_uint64(std::uint64_t, string_view, error_code& ec) { return fail(ec); }
  bool on_double(double, string_view, error_code& ec) { return fail(ec); }
  bool on_bool(bool, error_code& ec) { return fail(ec); }
  bool on_null(error_code& ec) { return fail(ec); }
  bool on_comment_part(string_view, error_code& ec) { return fail(ec); }
  bool on_comment(string_view, error_code& ec) { return fail(ec); }

 private:
  enum class Form { None, Object, Array };
  // Sizes seen_, so a record with a third key needs this raised first.
  static constexpr std::size_t MAX_FIELDS = 2;
  static constexpr std::size_t LONGEST_KEY = 16;

  static bool fail(error_code& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  bool open(Form form, error_code& ec) {
    if (form_ != Form::None) return fail(ec);
    form_ = form;
    return true;
  }

  // Where the string being read goes: the field its key named, or the next
  // array element. Null for a string anywhere else.
  bool string_target() {
    // A null target means a new element begins; later pieces of the same string keep the target.
    // With two fields, a third element finds next_element_ at 2 and fails.
    if (form_ == Form::Array && target_ == nullptr) {
      if (next_element_ == fields_.size()) return false;
      target_ = fields_[next_element_++];
    }
    return target_ != nullptr;
  }

  std::span<const std::string_view> keys_;
  std::span<std::string* const> fields_;
  std::array<bool, MAX_FIELDS> seen_{};
  Form form_ = Form::None;
  std::string key_;
  std::string* target_ = nullptr;
  std::size_t next_element_ = 0;
};

bool read_record(std::string_view body, std::span<const std::string_view> keys,
                 std::span<std::string* const> fields) {
  boost::json::basic_parser<RecordHandler> parser(boost::json::parse_options{}, keys, fields);
  error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // The parser stops without an error once the document is complete, so the count of bytes used is
  // what rejects {"sessionId":"a"}x.
  return !ec && used == body.size() && parser.done();
}

}  // namespace

std::optional<StartParams> read_start_params(std::string_view body) {
  static constexpr std::string_view KEYS[] = {"address", "sessionId"};
  StartParams params;
  std::string* const fields[] = {&params.address, &params.session_id};
  // A failed parse may have filled some fields already; the local struct is dropped with them.
  if (!read_record(body, KEYS, fields)) return std::nullopt;
  return params;
}

std::optional<StopParams> read_stop_params(std::string_view body) {
  static constexpr std::string_view KEYS[] = {"sessionId"};
  StopParams params;
  std::string* const fields[] = {&params.session_id};
  if (!read_record(body, KEYS, fields)) return std::nullopt;
  return params;
}

}  // namespace velora
