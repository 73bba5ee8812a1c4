/*
 * Builds errors as linked chains and renders them as text. Each context() call wraps the present
 * error as the cause of a new outer one, chain() walks those links from the outside in, and
 * error_report() lays the resulting messages out, numbering the causes when there are several.
 */
#include "support/error.hpp"

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace velora {

Error Error::from_errno(int errnum) {
  Error error(os_error_text(errnum));
  error.os_error_ = errnum;
  return error;
}

Error Error::last_os_error() { return from_errno(errno); }

Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

Error Error::context(std::string message) && {
  Error outer(std::move(message));
  // Only the cause keeps the errno: the outer error's os_error() is empty. The cause is const, so
  // copies of an error can share it.
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> messages;
  for (const Error* e = this; e != nullptr; e = e->cause()) messages.push_back(e->message());
  return messages;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in buffer.
  const char* description = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// The first line gets no indent, since the caller has already written its prefix.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    out.append(text, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    out += '\n';
    out += indent;
    start = end + 1;
  }
}

}  // namespace

std::string error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), "");
  std::vector<std::string> messages = error.chain();
  if (messages.size() > 1) {
    out += "\n\nCaused by:";
    if (messages.size() == 2) {
      out += "\n    ";
      append_indented(out, messages[1], "    ");
    } else {
      for (std::size_t i = 1; i < messages.size(); ++i) {
        std::ostringstream index;
        // Five columns plus ": " make the seven that continuation lines are indented by;
        // messages[1] is numbered 0.
        index << std::setw(5) << (i - 1) << ": ";
        out += '\n';
        out += index.str();
        append_indented(out, messages[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace velora
