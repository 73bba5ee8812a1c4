#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velora::http {

// What the codecs tell the request hub about a request, protocol-free.
// Header values are the raw bytes the client sent.
struct RequestHead {
  std::string method;
  std::string target;                        // path and query, as sent
  std::optional<std::string> origin;         // the first Origin header
  std::optional<std::string> host;           // the first Host header (never :authority)
  std::vector<std::string> content_lengths;  // every Content-Length value
  std::optional<std::string> content_type;   // the first Content-Type header
};

struct Reply {
  unsigned status = 200;
  // Names in lower case, in the order they are to be sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // True when the reply asks for the connection to close (connection: close).
  bool wants_close() const {
    for (const auto& [name, value] : headers) {
      if (name == "connection" && value == "close") return true;
    }
    return false;
  }
};

// The hub's answer to a head: reply at once (a refusal), or read the body
// (exactly `length` bytes, never more) and then call serve().
struct ReadBody {
  std::size_t length = 0;
};
using Admission = std::variant<Reply, ReadBody>;

// The one narrow interface between the HTTP server and the request hub.
class Handler {
 public:
  virtual ~Handler() = default;

  // Runs on the worker thread that read the head.
  virtual Admission admit(const RequestHead& head) const = 0;

  // Builds the reply for an admitted request. `done` is called exactly once,
  // on any thread (blocking work finishes on a pool thread); the codec must
  // carry the reply back to its own connection, which may have gone by then.
  virtual void serve(const RequestHead& head, std::string body,
                     std::function<void(Reply)> done) const = 0;

  // The reply when an admitted body cannot be received in full but the
  // request can still be answered.
  virtual Reply body_read_failed() const = 0;
};

}  // namespace velora::http
