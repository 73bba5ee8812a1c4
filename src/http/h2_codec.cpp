#include "http/h2_codec.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "http/reply_fields.hpp"
#include "support/ascii.hpp"

namespace velora::http {

namespace {

// Output is pulled from the session up to this much at a time; reply bodies
// stay with their stream until the peer's flow control lets them go.
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;

// nghttp2 answers some frames by itself (SETTINGS and PING acknowledgements,
// RST_STREAM for refused streams). Reading stops while this many frames wait
// in its queue behind a blocked socket, so that a peer that does not read
// cannot grow it either.
constexpr std::size_t OUTBOUND_FRAMES = 1024;

// Sent with the shutdown notice: its acknowledgement shows that every stream
// the peer opened before it saw the notice has arrived.
constexpr std::array<std::uint8_t, 8> DRAIN_PING = {'d', 'r', 'a', 'i', 'n', 'i', 'n', 'g'};

enum class StreamState {
  Headers,  // the request's headers are arriving
  Body,     // the admitted body is arriving
  Waiting,  // complete, to be served once the output has drained
  Handler,  // the handler has the request
  Replied,  // the reply is submitted; anything more from the peer is dropped
};

// What RFC 9113 counts for each field of a header list beyond its bytes.
constexpr std::size_t FIELD_OVERHEAD = 32;

struct Stream {
  RequestHead head;
  Ticket ticket;
  StreamState state = StreamState::Headers;
  // The head's size so far; once over the limit, no further field is kept.
  std::size_t head_size = 0;
  bool head_too_large = false;
  // The peer ended its side (END_STREAM) or reset the stream: once closed,
  // it may send nothing more on it.
  bool peer_done = false;
  std::size_t wanted = 0;
  std::string body;
  // Shared when the reply's body is (one log snapshot for many streams).
  std::shared_ptr<const std::string> reply_body;
  std::size_t reply_sent = 0;

  std::size_t reply_left() const { return reply_body ? reply_body->size() - reply_sent : 0; }

  // Counts one field of the request's head: false once the head is over the
  // limit, when the field is to be dropped. nghttp2 still decodes the rest of
  // the block (the connection's compression state needs it), but nothing
  // more of it is stored.
  bool count_field(std::size_t name_length, std::size_t value_length) {
    head_size += name_length + value_length + FIELD_OVERHEAD;
    if (head_size > H2Codec::MAX_HEADER_LIST_SIZE) head_too_large = true;
    return !head_too_large;
  }
};

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

std::string_view view(nghttp2_rcbuf* buffer) {
  nghttp2_vec vec = nghttp2_rcbuf_get_buf(buffer);
  return view(vec.base, vec.len);
}

bool request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};

struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

// The streams the peer closed last, as a ring of their ids: a few hundred
// bytes per connection, however many streams it has had. As many as may be
// open at once, so that a peer's batch of streams is remembered whole.
class RecentlyClosed {
 public:
  static constexpr std::size_t SIZE = H2Codec::MAX_CONCURRENT_STREAMS;

  void add(std::int32_t id) {
    ids_[next_] = id;
    next_ = (next_ + 1) % SIZE;
  }

  bool contains(std::int32_t id) const {
    // Stream ids start at 1: the zeros of slots never used match nothing.
    return id > 0 && std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  std::array<std::int32_t, SIZE> ids_{};
  std::size_t next_ = 0;
};

struct FrameHead {
  std::uint8_t type = 0;
  std::int32_t stream = 0;
};

// Follows the frame boundaries of the peer's bytes, so that each frame's
// header is seen before nghttp2 acts on it.
class FrameHeads {
 public:
  static constexpr std::size_t HEAD_SIZE = 9;

  // Takes a prefix of `bytes` and returns its length: either bytes that
  // complete no frame header, or the rest of one header, which is then in
  // `completed`.
  std::size_t take(std::string_view bytes, std::optional<FrameHead>& completed) {
    if (skip_ > 0) {
      std::size_t count = std::min(skip_, bytes.size());
      skip_ -= count;
      return count;
    }
    std::size_t count = std::min(HEAD_SIZE - filled_, bytes.size());
    std::memcpy(head_.data() + filled_, bytes.data(), count);
    filled_ += count;
    if (filled_ == HEAD_SIZE) {
      filled_ = 0;
      skip_ = std::size_t{head_[0]} << 16 | std::size_t{head_[1]} << 8 | head_[2];
      FrameHead head;
      head.type = head_[3];
      head.stream =
          static_cast<std::int32_t>((std::uint32_t{head_[5]} << 24 | std::uint32_t{head_[6]} << 16 |
                                     std::uint32_t{head_[7]} << 8 | head_[8]) &
                                    0x7fff'ffffU);
      completed = head;
    }
    return count;
  }

 private:
  // The client's connection preface comes first, then frames.
  std::size_t skip_ = NGHTTP2_CLIENT_MAGIC_LEN;
  std::array<std::uint8_t, HEAD_SIZE> head_{};
  std::size_t filled_ = 0;
};

}  // namespace

struct H2Codec::Impl {
  explicit Impl(CodecContext context) : context(std::move(context)) {}

  CodecContext context;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  // Complete requests held back while the output is over its bound.
  std::deque<std::int32_t> waiting;
  // The peer's bytes not yet given to nghttp2: a peer that sends a
  // session's worth of requests at once has them taken a batch at a time,
  // one batch a write, so that reading stops where it would for a peer
  // whose requests arrive as they are served (see take_output()).
  std::string held_input;
  std::size_t requests_in_batch = 0;
  // Reply body bytes not yet handed to nghttp2 (some wait for the peer's
  // flow control), and output taken by the connection but not yet written.
  std::size_t queued_bodies = 0;
  std::size_t unflushed = 0;
  // The fields of the reply being submitted; kept for its storage.
  std::vector<nghttp2_nv> nva;
  RecentlyClosed closed;
  FrameHeads frame_heads;
  bool settings_received = false;
  bool shutting_down = false;
  bool gone_away = false;
  bool broken = false;  // the session is unusable: close without more ado
  bool peer_ended = false;
  bool stream_closed_error = false;  // the GOAWAY is due; the peer's bytes are dropped
  // Declared last so that it goes first: its deletion needs nothing above.
  std::unique_ptr<nghttp2_session, SessionDeleter> session;

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
    nghttp2_session_callbacks_set_on_invalid_header_callback2(callbacks, &Impl::on_invalid_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
    nghttp2_option* raw_option = nullptr;
    if (nghttp2_option_new(&raw_option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
    // A closed stream kept by nghttp2 costs a whole stream object, many
    // times over for many connections; `closed` remembers them instead.
    nghttp2_option_set_no_closed_streams(option.get(), 1);
    nghttp2_session* created = nullptr;
    int rv = nghttp2_session_server_new2(&created, callbacks, this, option.get());
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    session.reset(created);

    const std::array<nghttp2_settings_entry, 4> settings = {{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(STREAM_WINDOW)},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
    }};
    if (nghttp2_submit_settings(session.get(), NGHTTP2_FLAG_NONE, settings.data(),
                                settings.size()) != 0) {
      return false;
    }
    // The connection window is not a setting: a WINDOW_UPDATE raises it from 65,535.
    return nghttp2_session_set_local_window_size(session.get(), NGHTTP2_FLAG_NONE, 0,
                                                 CONNECTION_WINDOW) == 0;
  }

  static Impl& self(void* user_data) { return *static_cast<Impl*>(user_data); }

  Stream* find(std::int32_t id) {
    auto found = streams.find(id);
    return found == streams.end() ? nullptr : found->second.get();
  }

  // nghttp2 is C: nothing may unwind through it. A failure in our own code
  // or the handler's ends the session, and with it the connection.
  template <class Body>
  static int guarded(Body&& body) {
    try {
      return body();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      if (request_headers(frame)) {
        self(user_data).streams[frame->hd.stream_id] = std::make_unique<Stream>();
      }
      return 0;
    });
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_length, const std::uint8_t* value,
                       std::size_t value_length, std::uint8_t, void* user_data) {
    return guarded([&] {
      if (!request_headers(frame)) return 0;
      Stream* stream = self(user_data).find(frame->hd.stream_id);
      if (stream == nullptr || !stream->count_field(name_length, value_length)) return 0;
      if (!collect(stream->head, view(name, name_length), view(value, value_length))) {
        // Malformed, as nghttp2 resets its own malformed requests.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_PROTOCOL_ERROR);
        return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
      }
      return 0;
    });
  }

  // Names arrive in lower case: nghttp2 refuses any other. False for a
  // second Host field: nghttp2 resets a request with two, but not when it
  // found one of them invalid and left it to on_invalid_header.
  static bool collect(RequestHead& head, std::string_view name, std::string_view value) {
    if (name == ":method") {
      head.method = value;
    } else if (name == ":path") {
      head.target = value;
    } else if (name == "host") {
      if (head.host) return false;
      head.host = std::string(value);
    } else if (name == "origin") {
      if (!head.origin) head.origin = std::string(value);
    } else if (name == "content-length") {
      head.content_lengths.emplace_back(value);
    } else if (name == "content-type") {
      if (!head.content_type) head.content_type = std::string(value);
    }
    return true;
  }

  // nghttp2 drops a Host or Origin it finds invalid; the client guard must
  // still see it and refuse the request. Any other invalid field resets the
  // stream, as nghttp2 does when no one asks.
  static int on_invalid_header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                               nghttp2_rcbuf* value, std::uint8_t, void* user_data) {
    return guarded([&] {
      std::string_view field = view(name);
      Stream* stream = request_headers(frame) ? self(user_data).find(frame->hd.stream_id) : nullptr;
      // A head over the limit is answered 431 whatever else is wrong with it.
      if (stream != nullptr && !stream->count_field(field.size(), view(value).size())) return 0;
      if (!equals_ignoring_ascii_case(field, "host") &&
          !equals_ignoring_ascii_case(field, "origin")) {
        return int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
      }
      if (stream == nullptr) return 0;
      bool taken = collect(
          stream->head, equals_ignoring_ascii_case(field, "host") ? "host" : "origin", view(value));
      // Returned from here, this resets the stream with PROTOCOL_ERROR.
      return taken ? 0 : int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      self(user_data).frame_received(*frame);
      return 0;
    });
  }

  void frame_received(const nghttp2_frame& frame) {
    switch (frame.hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame.hd.flags & NGHTTP2_FLAG_ACK) == 0) settings_received = true;
        return;
      case NGHTTP2_PING:
        if ((frame.hd.flags & NGHTTP2_FLAG_ACK) != 0 && shutting_down &&
            std::memcmp(frame.ping.opaque_data, DRAIN_PING.data(), DRAIN_PING.size()) == 0) {
          go_away();
        }
        return;
      case NGHTTP2_RST_STREAM:
        if (Stream* reset = find(frame.hd.stream_id)) reset->peer_done = true;
        return;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return;
    }
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr) return;
    if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream->peer_done = true;
    if (request_headers(&frame)) admit(frame.hd.stream_id, *stream);
    if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) request_ended(frame.hd.stream_id);
  }

  void admit(std::int32_t id, Stream& stream) {
    if (stream.head_too_large) {
      respond(id, stream, context.handler->layer_refusal(LayerRefusal::HeadTooLarge));
      return;
    }
    Admission admission = context.handler->admit(stream.head);
    if (auto* reply = std::get_if<Reply>(&admission)) {
      respond(id, stream, std::move(*reply));
    } else {
      auto& read = std::get<ReadBody>(admission);
      stream.wanted = read.length;
      stream.ticket = std::move(read.ticket);
      stream.state = StreamState::Body;
    }
  }

  // Takes the next batch of what the peer sent, once nothing else is to
  // be written.
  void receive_held() {
    std::string held = std::exchange(held_input, {});
    receive(held);
  }

  // Replies are served only while this is small, whatever holds them back:
  // the socket or the peer's flow control.
  bool over_bound() const { return !context.has_room(queued_bodies + unflushed); }

  // Reading stops while output waits for the socket and there is much of
  // it: reply bytes, or frames nghttp2 queues by itself (acknowledgements,
  // RST_STREAM for refused streams). Output held back only by the peer's
  // flow control does not stop reading: the WINDOW_UPDATE that releases it
  // must still be read.
  bool peer_not_reading() const {
    return unflushed > 0 && (over_bound() || nghttp2_session_get_outbound_queue_size(
                                                 session.get()) >= OUTBOUND_FRAMES);
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user_data) {
    return guarded([&] {
      Impl& impl = self(user_data);
      Stream* stream = impl.find(stream_id);
      if (stream == nullptr || stream->state != StreamState::Body) return 0;
      // As over HTTP/1.1, only the admitted bytes are read: the rest of a
      // body the route ignores (a GET's) is dropped, not taken as a fault.
      std::size_t take = std::min(length, stream->wanted - stream->body.size());
      stream->body.append(view(data, take));
      return 0;
    });
  }

  // A frame the peer may not send on a stream it closed: RST_STREAM,
  // WINDOW_UPDATE and PRIORITY may still arrive there, and are ignored.
  bool on_closed_stream(const FrameHead& head) const {
    switch (head.type) {
      case NGHTTP2_DATA:
      case NGHTTP2_HEADERS:
      case NGHTTP2_CONTINUATION:
        return closed.contains(head.stream);
      default:
        return false;
    }
  }

  // Passes the peer's bytes to nghttp2 one frame header at a time, until a
  // batch of requests is complete; the rest is held for the next.
  void receive(std::string_view bytes) {
    if (!held_input.empty()) {
      held_input.append(bytes);
      return;
    }
    requests_in_batch = 0;
    while (!bytes.empty() && !broken && !stream_closed_error) {
      if (requests_in_batch >= REQUESTS_PER_BATCH) {
        held_input.assign(bytes);
        return;
      }
      std::optional<FrameHead> head;
      std::size_t count = frame_heads.take(bytes, head);
      if (head && on_closed_stream(*head)) {
        stream_closed_error = true;
        if (nghttp2_session_terminate_session(session.get(), NGHTTP2_STREAM_CLOSED) != 0) {
          broken = true;
        }
        return;
      }
      if (!feed(bytes.substr(0, count))) return;
      bytes.remove_prefix(count);
    }
  }

  // False once nghttp2 takes no more of this input.
  bool feed(std::string_view bytes) {
    ssize_t used = nghttp2_session_mem_recv(
        session.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (used == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      // nghttp2 leaves the answer to a broken preface to us: GOAWAY with
      // PROTOCOL_ERROR (after the server's SETTINGS), then the close.
      if (nghttp2_session_terminate_session(session.get(), NGHTTP2_PROTOCOL_ERROR) != 0) {
        broken = true;
      }
      return false;
    }
    if (used < 0) {
      broken = true;
      return false;
    }
    return true;
  }

  // The peer's END_STREAM (possibly re-looked-up: the handler may have replied).
  void request_ended(std::int32_t id) {
    Stream* stream = find(id);
    if (stream == nullptr || stream->state != StreamState::Body) return;
    ++requests_in_batch;
    if (stream->body.size() != stream->wanted) {
      respond(id, *stream, context.handler->body_read_failed());
      return;
    }
    // Its reply would only add to what the peer has not read yet.
    if (over_bound()) {
      stream->state = StreamState::Waiting;
      waiting.push_back(id);
      return;
    }
    serve(id, *stream);
  }

  void serve_waiting() {
    while (!waiting.empty() && !over_bound() && !broken) {
      std::int32_t id = waiting.front();
      waiting.pop_front();
      Stream* stream = find(id);
      if (stream != nullptr && stream->state == StreamState::Waiting) serve(id, *stream);
    }
  }

  void serve(std::int32_t id, Stream& stream) {
    stream.state = StreamState::Handler;
    Later later = [this, id]() -> Done {
      Post post = context.make_post();
      return [this, id, post = std::move(post)](Reply reply) {
        post([this, id, reply = std::move(reply)]() mutable { on_reply(id, std::move(reply)); });
      };
    };
    std::optional<Reply> reply = context.handler->serve(stream.head, std::move(stream.ticket),
                                                        std::exchange(stream.body, {}), later);
    // Looked up again: serving may not keep a reference across the handler.
    if (reply) on_reply(id, std::move(*reply));
  }

  void on_reply(std::int32_t id, Reply reply) {
    Stream* stream = find(id);
    // Gone: the peer reset the stream, or the session ended.
    if (stream == nullptr || stream->state != StreamState::Handler || broken) return;
    respond(id, *stream, std::move(reply));
  }

  static nghttp2_nv field(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  void respond(std::int32_t id, Stream& stream, Reply reply) {
    stream.state = StreamState::Replied;
    // nghttp2 copies the fields on submission: they may point at the stack.
    char status[16];
    char* status_end = std::to_chars(status, status + sizeof status, reply.status).ptr;
    char length[24];
    std::string_view body = reply.body_bytes();
    char* length_end = std::to_chars(length, length + sizeof length, body.size()).ptr;
    char date[32];
    nva.clear();
    nva.push_back(field(":status", {status, static_cast<std::size_t>(status_end - status)}));
    for (auto& [name, value] : reply.headers) {
      if (connection_specific_field(name) || codec_owned_field(name)) continue;
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      nva.push_back(field(name, value));
    }
    nva.push_back(field("content-length", {length, static_cast<std::size_t>(length_end - length)}));
    nva.push_back(field("date", current_http_date(date)));

    // A reply to HEAD announces its length but carries no body.
    if (body.empty() || stream.head.method == "HEAD") {
      nghttp2_submit_response(session.get(), id, nva.data(), nva.size(), nullptr);
      return;
    }
    stream.reply_body = reply.shared_body
                            ? std::move(reply.shared_body)
                            : std::make_shared<const std::string>(std::move(reply.body));
    stream.reply_sent = 0;
    queued_bodies += stream.reply_body->size();
    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = &Impl::read_reply;
    nghttp2_submit_response(session.get(), id, nva.data(), nva.size(), &provider);
  }

  static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                            void* user_data) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    std::size_t count = std::min(length, stream.reply_left());
    std::memcpy(buffer, stream.reply_body->data() + stream.reply_sent, count);
    stream.reply_sent += count;
    self(user_data).queued_bodies -= count;
    if (stream.reply_left() == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) {
    return guarded([&] {
      Impl& impl = self(user_data);
      auto found = impl.streams.find(stream_id);
      if (found != impl.streams.end()) {
        const Stream& stream = *found->second;
        if (stream.peer_done) impl.closed.add(stream_id);
        impl.queued_bodies -= stream.reply_left();
        // Only open streams wait, so the queue stays as short as their number.
        if (stream.state == StreamState::Waiting) std::erase(impl.waiting, stream_id);
        impl.streams.erase(found);
      }
      // Once the notice is out, nghttp2 lets the connection go as soon as no
      // stream is left; the peer must first learn which streams were taken.
      if (impl.shutting_down && impl.streams.empty()) impl.go_away();
      return 0;
    });
  }

  // The final GOAWAY: streams after the last one taken may be retried elsewhere.
  void go_away() {
    if (gone_away) return;
    gone_away = true;
    nghttp2_submit_goaway(session.get(), NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session.get()), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
};

H2Codec::H2Codec(CodecContext context) : impl_(std::make_unique<Impl>(std::move(context))) {
  if (!impl_->start()) impl_->broken = true;
}

H2Codec::~H2Codec() = default;

void H2Codec::receive(std::string_view bytes) { impl_->receive(bytes); }

void H2Codec::receive_end() { impl_->peer_ended = true; }

void H2Codec::take_output(Output& output) {
  if (impl_->broken) return;
  impl_->serve_waiting();
  std::string& into = output.text;
  take_frames(into);
  // Nothing to write: the next batch of requests, and what it brings.
  while (into.empty() && !impl_->held_input.empty() && !impl_->broken) {
    impl_->receive_held();
    impl_->serve_waiting();
    take_frames(into);
  }
  impl_->unflushed += into.size();
}

void H2Codec::take_frames(std::string& into) {
  // Past the service's budget, one frame at a time: a session that does not
  // read then holds little more than that frame.
  std::size_t chunk = impl_->context.has_room(impl_->queued_bodies) ? OUTPUT_CHUNK : 1;
  while (into.size() < chunk) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(impl_->session.get(), &data);
    if (length < 0) {
      impl_->broken = true;
      into.clear();
      return;
    }
    if (length == 0) break;
    into.append(view(data, static_cast<std::size_t>(length)));
  }
}

void H2Codec::output_flushed() {
  impl_->unflushed = 0;
  impl_->serve_waiting();
}

std::size_t H2Codec::pending_output() const { return impl_->queued_bodies + impl_->unflushed; }

void H2Codec::room_freed() { impl_->serve_waiting(); }

bool H2Codec::wants_read() const {
  return !impl_->broken && !impl_->peer_ended && impl_->held_input.empty() &&
         !impl_->peer_not_reading() && nghttp2_session_want_read(impl_->session.get()) != 0;
}

bool H2Codec::finished() const {
  if (impl_->broken) return true;
  if (!impl_->held_input.empty()) return false;
  nghttp2_session* session = impl_->session.get();
  if (impl_->peer_ended) {
    // A peer that closed its side still gets the replies to the requests it
    // completed; a request it left unfinished can no longer complete.
    bool replies_due =
        std::any_of(impl_->streams.begin(), impl_->streams.end(), [](const auto& entry) {
          return entry.second->state == StreamState::Handler ||
                 entry.second->state == StreamState::Waiting;
        });
    return !replies_due && nghttp2_session_want_write(session) == 0;
  }
  return nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0;
}

void H2Codec::shutdown() {
  if (impl_->broken || impl_->shutting_down) return;
  impl_->shutting_down = true;
  // Still in the opening handshake: there is nothing to finish.
  if (!impl_->settings_received) {
    impl_->broken = true;
    return;
  }
  if (impl_->streams.empty()) {
    impl_->go_away();
    return;
  }
  nghttp2_submit_shutdown_notice(impl_->session.get());
  nghttp2_submit_ping(impl_->session.get(), NGHTTP2_FLAG_NONE, DRAIN_PING.data());
}

bool H2Codec::awaiting_handler() const {
  return std::any_of(impl_->streams.begin(), impl_->streams.end(),
                     [](const auto& entry) { return entry.second->state == StreamState::Handler; });
}

bool H2Codec::replies_alone() const {
  return !impl_->broken && impl_->streams.size() == 1 &&
         impl_->streams.begin()->second->state == StreamState::Handler;
}

bool H2Codec::awaiting_peer() const {
  // The connection preface ends with the peer's first SETTINGS.
  if (!impl_->settings_received && !impl_->broken) return true;
  return std::any_of(impl_->streams.begin(), impl_->streams.end(), [](const auto& entry) {
    return entry.second->state == StreamState::Headers || entry.second->state == StreamState::Body;
  });
}

}  // namespace velora::http
