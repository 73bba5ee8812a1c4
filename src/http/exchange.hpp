#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/reply.hpp"

namespace velora::http {

// What the codecs tell the request hub about a request, protocol-free.
// Header values are the raw bytes the client sent.
struct RequestHead {
  std::string method;
  std::string target;                        // path and query, as sent
  std::optional<std::string> origin;         // the first Origin header
  std::optional<std::string> host;           // the one Host header (never :authority)
  std::vector<std::string> content_lengths;  // every Content-Length value
  std::optional<std::string> content_type;   // the first Content-Type header
};

// The shared reply record, as the codecs send it.
using Reply = velora::Reply;

// What the handler learned from a head in admit(), handed back to serve() as
// it was, so that nothing is read from the head twice. Only the handler looks
// inside; the codecs carry it.
struct Ticket {
  unsigned kind = 0;
  std::size_t number = 0;
  std::string text;
};

// The hub's answer to a head: reply at once (a refusal), or read the body
// (exactly `length` bytes, never more) and then call serve() with `ticket`.
struct ReadBody {
  std::size_t length = 0;
  Ticket ticket;
};
using Admission = std::variant<Reply, ReadBody>;

// Carries one reply back to its connection; called exactly once, on any
// thread. The connection may have gone by then.
using Done = std::function<void(Reply)>;
// Hands out the Done of the request being served; called at most once, and
// only from within serve().
using Later = std::function<Done()>;

// Requests this layer refuses before the handler sees them; the handler says
// how they are answered. The connection closes after the reply.
enum class LayerRefusal {
  Malformed,       // the bytes are not an HTTP request
  HeadTooLarge,    // the request line and fields pass the head limit
  BadHeaderValue,  // a field value holds a control byte, or Host is repeated
};

// The one narrow interface between the HTTP server and the request hub.
class Handler {
 public:
  virtual ~Handler() = default;

  // Runs on the worker thread that read the head.
  virtual Admission admit(const RequestHead& head) const = 0;

  // Builds the reply for an admitted request, on the worker thread. Returns
  // it when it is ready at once; otherwise takes a Done from `later` and
  // returns nothing (blocking work finishes on a pool thread).
  virtual std::optional<Reply> serve(const RequestHead& head, Ticket ticket, std::string body,
                                     const Later& later) const = 0;

  // The reply when an admitted body cannot be received in full but the
  // request can still be answered.
  virtual Reply body_read_failed() const = 0;

  // The reply to a request this layer refuses.
  virtual Reply layer_refusal(LayerRefusal refusal) const = 0;
};

}  // namespace velora::http
