#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora {

// A complete reply: status, headers and body. Both sides make them (the
// monitor for a start or stop, the front for everything else); only the
// front's HTTP layer turns one into bytes.
struct Reply {
  unsigned status = 200;
  // Names in lower case, in the order they are to be sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body`: one that many replies share (one
  // snapshot of the log for every reader), sent without a copy of its own.
  std::shared_ptr<const std::string> shared_body = {};

  std::string_view body_bytes() const { return shared_body ? *shared_body : body; }

  // True when the reply asks for the connection to close (connection: close).
  bool wants_close() const {
    for (const auto& [name, value] : headers) {
      if (name == "connection" && value == "close") return true;
    }
    return false;
  }
};

}  // namespace velora
