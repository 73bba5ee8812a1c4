#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace velora::http {

// Runs `work` on the connection's own thread, from any thread, and keeps the
// connection (and so its codec) alive until then. It never runs `work` inline:
// a codec may hand one out while it is in the middle of a call.
using Post = std::function<void(std::function<void()> work)>;

// What a codec needs from the connection that drives it.
struct CodecContext {
  std::shared_ptr<const Handler> handler;
  // Called once per request whose reply comes later; the Post it returns
  // carries that reply back.
  std::function<Post()> make_post;
};

// A connection takes no further request while this many bytes of its output
// wait to be sent, and stops reading while they wait on the socket: a peer
// that sends but does not read can make it hold little more than this.
// (Output held back by HTTP/2 flow control alone does not stop reading: the
// peer's WINDOW_UPDATE must still come in.)
constexpr std::size_t OUTPUT_BOUND = 1024 * 1024;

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
  virtual void take_output(std::string& into) = 0;
  // Everything taken so far has been written.
  virtual void output_flushed() = 0;

  virtual bool wants_read() const = 0;
  // Nothing is left to do: the connection closes once its output is written.
  virtual bool finished() const = 0;

  // Finish what is in progress, take nothing new, then finish.
  virtual void shutdown() = 0;
  // A request is with the handler. The drain waits for it without a limit,
  // while a connection that waits on its peer is given up after a while.
  virtual bool awaiting_handler() const = 0;
  // Part of a request (or of the connection preface) has arrived and the
  // rest has not: the peer is expected to send more. A connection idle
  // between requests is not awaiting its peer.
  virtual bool awaiting_peer() const = 0;
};

}  // namespace velora::http
