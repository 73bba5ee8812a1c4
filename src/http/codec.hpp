#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace velora::http {

// Runs `work` (a reply's step in the codec) on the connection, from any
// thread, and keeps the connection (and so its codec) alive until then: on
// the calling thread when the connection is free and the codec
// replies_alone(), with nothing else of the connection running meanwhile,
// otherwise later on the connection's own thread. Never inline from inside
// a call into the codec: a codec may hand one out in the middle of a call.
using Post = std::function<void(std::function<void()> work)>;

// A connection takes no further request while this many bytes of its output
// wait to be sent, and stops reading while they wait on the socket: a peer
// that sends but does not read can make it hold little more than this.
// (Output held back by HTTP/2 flow control alone does not stop reading: the
// peer's WINDOW_UPDATE must still come in.)
constexpr std::size_t OUTPUT_BOUND = 1024 * 1024;

// What a codec needs from the connection that drives it.
struct CodecContext {
  std::shared_ptr<const Handler> handler;
  // Called once per request whose reply comes later; the Post it returns
  // carries that reply back.
  std::function<Post()> make_post;
  // Whether a codec that holds `pending` bytes of unsent output may take
  // another request. Unset: while `pending` is under OUTPUT_BOUND. The server
  // also weighs the output of every other connection (see OutputBudget).
  std::function<bool(std::size_t pending)> room_for = {};

  bool has_room(std::size_t pending) const {
    return room_for ? room_for(pending) : pending < OUTPUT_BOUND;
  }
};

// Bytes to send, in order: the codec's own text and, between its pieces,
// reply bodies shared with other connections, which are sent from where
// they are rather than copied.
struct Output {
  struct Shared {
    std::size_t at;  // sent right before text[at]
    std::shared_ptr<const std::string> body;
  };
  std::string text;
  std::vector<Shared> shared;

  void append_shared(std::shared_ptr<const std::string> body) {
    shared.push_back({text.size(), std::move(body)});
  }
  std::size_t size() const {
    std::size_t size = text.size();
    for (const auto& piece : shared) size += piece.body->size();
    return size;
  }
  bool empty() const { return text.empty() && shared.empty(); }
  void clear() {
    text.clear();
    shared.clear();
  }
  void swap(Output& other) {
    text.swap(other.text);
    shared.swap(other.shared);
  }
  // Calls `piece(std::string_view)` for each piece in order, none empty.
  template <class Piece>
  void for_each(Piece&& piece) const {
    std::size_t from = 0;
    for (const auto& body : shared) {
      if (body.at > from) piece(std::string_view(text).substr(from, body.at - from));
      if (!body.body->empty()) piece(std::string_view(*body.body));
      from = body.at;
    }
    if (text.size() > from) piece(std::string_view(text).substr(from));
  }
};

// One protocol's side of a connection, without any I/O: bytes in, bytes out,
// requests to the handler. The connection calls it from its one thread and,
// after every call, asks for output and whether to go on reading; a Post'ed
// reply is followed by the same questions.
class Codec {
 public:
  virtual ~Codec() = default;

  // Bytes from the peer. Called only while wants_read() holds.
  virtual void receive(std::string_view bytes) = 0;
  // The peer will send nothing more (end of stream or a read failure).
  virtual void receive_end() = 0;

  // Swaps the bytes to send next into `into`, which the caller has emptied:
  // the two buffers change hands and keep their storage. `into` stays empty
  // when there is nothing to send right now.
  virtual void take_output(Output& into) = 0;
  // Everything taken so far has been written.
  virtual void output_flushed() = 0;
  // The unsent output it holds, what was taken and not yet written included.
  virtual std::size_t pending_output() const = 0;
  // Room came back without a write of its own (other connections' output
  // drained): requests held back may go on.
  virtual void room_freed() = 0;

  virtual bool wants_read() const = 0;
  // Nothing is left to do: the connection closes once its output is written.
  virtual bool finished() const = 0;

  // Finish what is in progress, take nothing new, then finish.
  virtual void shutdown() = 0;
  // A request is with the handler. The drain waits for it without a limit,
  // while a connection that waits on its peer is given up after a while.
  virtual bool awaiting_handler() const = 0;
  // The reply that comes back now would be the codec's only work: one
  // request is with the handler and nothing else is in progress (no unread
  // input that could hold a further request, no other stream). Its reply
  // step and the output that follows then call no handler, so they may run
  // on the thread that completed it.
  virtual bool replies_alone() const = 0;
  // Part of a request (or of the connection preface) has arrived and the
  // rest has not: the peer is expected to send more. A connection idle
  // between requests is not awaiting its peer.
  virtual bool awaiting_peer() const = 0;
};

}  // namespace velora::http
