#include "shared/replies.hpp"

#include <boost/json/serializer.hpp>
#include <charconv>
#include <utility>

namespace velora {
namespace {

// Compact JSON into one growing buffer. Strings go through Boost.JSON's
// serializer, whose escapes are the ones clients expect: short forms for
// \b \t \n \f \r, lower-case \u00XX for other controls, everything else as is.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(128); }

  void begin_object() {
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  // Keys are fixed ASCII names that need no escaping.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view text) {
    serializer_.reset(boost::core::string_view(text.data(), text.size()));
    char chunk[256];
    while (!serializer_.done()) {
      boost::core::string_view written = serializer_.read(chunk, sizeof chunk);
      out_.append(written.data(), written.size());
    }
  }
  template <class Integer>
  void integer(Integer value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void boolean(bool value) { out_ += value ? "true" : "false"; }

  Reply reply(unsigned status) && {
    return Reply{status, {{"content-type", "application/json"}}, std::move(out_)};
  }

 private:
  std::string out_;
  bool first_ = true;
  boost::json::serializer serializer_;
};

}  // namespace

Reply json_response(const ErrorResponse& record, unsigned status) {
  JsonWriter json;
  json.begin_object();
  json.key("code");
  json.string(record.code);
  json.key("message");
  json.string(record.message);
  if (record.details) {
    json.key("details");
    json.begin_object();
    json.key("osError");
    json.integer(record.details->os_error);
    json.end_object();
  }
  json.end_object();
  return std::move(json).reply(status);
}

Reply json_response(const StartResponse& record, unsigned status) {
  JsonWriter json;
  json.begin_object();
  json.key("sessionId");
  json.string(record.session_id);
  json.key("pid");
  json.integer(record.pid);
  json.end_object();
  return std::move(json).reply(status);
}

Reply json_response(const StopResponse& record, unsigned status) {
  JsonWriter json;
  json.begin_object();
  json.key("sessionId");
  json.string(record.session_id);
  json.key("stopped");
  json.boolean(record.stopped);
  if (record.reason) {
    json.key("reason");
    json.string(*record.reason);
  }
  json.end_object();
  return std::move(json).reply(status);
}

Reply error_response(std::string_view code, std::string message, unsigned status) {
  return json_response(ErrorResponse{std::string(code), std::move(message), std::nullopt}, status);
}

}  // namespace velora
