#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// A failure with a chain of causes. The outermost message names the most
// general step; each cause is the failure beneath it. An operating-system
// failure carries its errno so that replies can show it as osError.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "No such file or directory (os error 2)", carrying errnum.
  static Error from_errno(int errnum);
  // from_errno(errno), read at the moment of the call.
  static Error last_os_error();

  // A new error whose message is `message` and whose cause is this one.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The outermost message: "the error's text" wherever it reaches a reply or a log line.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno when this error itself is an operating-system error.
  std::optional<int> os_error() const { return os_error_; }
  // Every message, outermost first.
  std::vector<std::string> chain() const;

 private:
  std::string message_;
  std::optional<int> os_error_;
  std::shared_ptr<const Error> cause_;
};

// The system's description of errnum followed by " (os error N)".
std::string os_error_text(int errnum);

// The report main prints on standard error, final line break included.
std::string error_report(const Error& error);

}  // namespace velora
