#include "http/h1_codec.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <charconv>
#include <optional>
#include <utility>
#include <variant>

#include "http/reply_fields.hpp"

namespace velora::http {

namespace {

namespace beast = boost::beast;
namespace beast_http = boost::beast::http;

// The input storage a connection keeps between requests.
constexpr std::size_t KEPT_INPUT = 4 * 1024;

enum class Phase {
  Head,     // reading a request head
  Body,     // reading the admitted body
  Handler,  // the handler has the request
  Drain,    // the reply is out; the unread body is read and dropped
  Closing,  // no further request: close once the output is written
};

std::string_view reason_phrase(unsigned status) {
  auto known = beast_http::int_to_status(status);
  if (known == beast_http::status::unknown) return {};
  return beast_http::obsolete_reason(known);
}

// Beast's parser for one request head, writing the fields the handler needs
// straight into a RequestHead that the connection keeps from one request to
// the next: no field is stored twice and, once the strings have grown, no
// request allocates. Beast checks the framing (Content-Length, chunked) as
// it does for its own message parser.
class HeadParser final : public beast_http::basic_parser<true> {
 public:
  explicit HeadParser(RequestHead& head) : head_(head) {
    head_.origin.reset();
    head_.host.reset();
    head_.content_lengths.clear();
    head_.content_type.reset();
    header_limit(H1Codec::HEAD_LIMIT);
    // The handler decides how large a body may be; Beast's default would
    // refuse a large Content-Length before the handler could answer it.
    body_limit(boost::none);
  }

  beast_http::verb method = beast_http::verb::unknown;
  unsigned version = 11;
  bool transfer_encoding = false;
  bool expects_continue = false;
  // More than one Host field: which one names the target is anyone's guess.
  bool repeated_host = false;

 private:
  void on_request_impl(beast_http::verb verb, beast::string_view method_text,
                       beast::string_view target, int version_number,
                       beast::error_code&) override {
    method = verb;
    version = static_cast<unsigned>(version_number);
    head_.method.assign(method_text.data(), method_text.size());
    head_.target.assign(target.data(), target.size());
  }

  // Later Beasts hand trailer fields to a function of their own, which they
  // declare pure (not marked override: the Beasts before declare none). A
  // head parser reads no body, so it meets no trailer.
  void on_trailer_field_impl(beast_http::field, beast::string_view, beast::string_view,
                             beast::error_code&) {}

  void on_field_impl(beast_http::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    switch (name) {
      case beast_http::field::origin:
        if (!head_.origin) head_.origin.emplace(value.data(), value.size());
        break;
      case beast_http::field::host:
        if (head_.host) {
          repeated_host = true;
        } else {
          head_.host.emplace(value.data(), value.size());
        }
        break;
      case beast_http::field::content_length:
        head_.content_lengths.emplace_back(value.data(), value.size());
        break;
      case beast_http::field::content_type:
        if (!head_.content_type) head_.content_type.emplace(value.data(), value.size());
        break;
      case beast_http::field::transfer_encoding:
        transfer_encoding = true;
        break;
      case beast_http::field::expect:
        if (!seen_expect_) expects_continue = beast::iequals(value, "100-continue");
        seen_expect_ = true;
        break;
      default:
        break;
    }
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  // Only the head is parsed: the codec reads the body itself.
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view, beast::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code&) override {
    return 0;
  }
  void on_finish_impl(beast::error_code&) override {}

  RequestHead& head_;
  bool seen_expect_ = false;
};

}  // namespace

struct H1Codec::Impl {
  explicit Impl(CodecContext context) : context(std::move(context)) {}

  CodecContext context;
  Phase phase = Phase::Head;
  // Bytes from the peer; those before `consumed` have been dealt with.
  std::string input;
  std::size_t consumed = 0;
  Output output;
  std::size_t unflushed = 0;  // bytes taken by the connection, not yet written
  bool shutting_down = false;
  bool peer_ended = false;

  // The request in progress.
  std::optional<HeadParser> parser;
  bool head_begun = false;  // bytes of the next head have arrived
  RequestHead head;
  Ticket ticket;
  bool head_only = false;  // HEAD: the reply's body is not sent
  bool keep_alive = true;
  bool http10 = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool body_unbounded = false;  // chunked: its length is unknown until read
  std::uint64_t body_left = 0;  // announced body bytes not yet consumed
  std::size_t body_wanted = 0;
  std::string body;

  std::size_t output_pending() const { return output.size() + unflushed; }
  std::string_view unread() const { return std::string_view(input).substr(consumed); }
  void consume(std::size_t count) {
    consumed += count;
    if (consumed == input.size()) {
      // Storage for one read or two is kept; more, from a burst of pipelined
      // requests, would stay with the connection for its whole life.
      if (input.capacity() > KEPT_INPUT) {
        std::string().swap(input);
      } else {
        input.clear();
      }
      consumed = 0;
    }
  }

  // Pipelined requests seldom end where a read does: without this, what
  // was consumed would stay ahead of the unconsumed rest, read after read.
  void drop_consumed() {
    if (consumed == 0) return;
    input.erase(0, consumed);
    consumed = 0;
    if (input.capacity() > KEPT_INPUT && input.size() <= KEPT_INPUT / 2) input.shrink_to_fit();
  }

  void advance() {
    for (;;) {
      bool moved = false;
      switch (phase) {
        case Phase::Head:
          moved = read_head();
          break;
        case Phase::Body:
          moved = read_body();
          break;
        case Phase::Drain:
          moved = drain();
          break;
        case Phase::Handler:
        case Phase::Closing:
          return;
      }
      if (!moved) return;
    }
  }

  // Each step returns true when it changed the phase.
  bool read_head() {
    // Pipelined requests are taken while the replies before them are small;
    // beyond the bound the next one waits until the peer has read.
    if (!context.has_room(output_pending())) return false;
    if (unread().empty()) {
      // Beast takes the request line on its own, so a head may have begun
      // with nothing left here; it is never handed an empty buffer.
      if (peer_ended || (shutting_down && !head_begun)) {
        phase = Phase::Closing;
        return true;
      }
      return false;
    }
    if (!parser) parser.emplace(head);
    head_begun = true;
    beast::error_code error;
    std::size_t used = parser->put(boost::asio::buffer(unread().data(), unread().size()), error);
    consume(used);
    if (error == beast_http::error::need_more) {
      if (!peer_ended) return false;
      phase = Phase::Closing;
      return true;
    }
    if (error == beast_http::error::header_limit) {
      refuse(LayerRefusal::HeadTooLarge);
      return true;
    }
    // Beast refuses a field value with a control byte (and a malformed
    // Connection list) this way, without saying which field it was.
    if (error == beast_http::error::bad_value) {
      refuse(LayerRefusal::BadHeaderValue);
      return true;
    }
    if (error) {
      refuse(LayerRefusal::Malformed);
      return true;
    }
    begin_request();
    return true;
  }

  void begin_request() {
    head_only = parser->method == beast_http::verb::head;
    keep_alive = parser->keep_alive();
    http10 = parser->version < 11;
    expects_continue = !http10 && parser->expects_continue;
    continue_sent = false;
    body_unbounded = parser->chunked();
    body_left = body_unbounded ? 0 : parser->content_length().value_or(0);
    bool transfer_encoding = parser->transfer_encoding;
    bool repeated_host = parser->repeated_host;
    parser.reset();
    head_begun = false;

    // A proxy and this service could each read a different one of two Host
    // fields: such a request is refused whatever their order or values.
    if (repeated_host) {
      refuse(LayerRefusal::BadHeaderValue);
      return;
    }

    // A transfer coding other than a final chunked leaves the body's length
    // unknown (Beast reads such a request as bodiless, and lets Content-Length
    // decide when it came first): nothing after this head can be trusted.
    if (transfer_encoding && !body_unbounded) {
      refuse(LayerRefusal::Malformed);
      return;
    }

    Admission admission = context.handler->admit(head);
    if (auto* reply = std::get_if<Reply>(&admission)) {
      send_reply(*reply);
    } else {
      auto& read = std::get<ReadBody>(admission);
      ticket = std::move(read.ticket);
      begin_body(read.length);
    }
  }

  void begin_body(std::size_t wanted) {
    // This layer reads only bodies announced by Content-Length.
    if (wanted > 0 && (body_unbounded || wanted > body_left)) {
      send_reply(context.handler->body_read_failed());
      return;
    }
    body_wanted = wanted;
    body.clear();
    body.reserve(wanted);
    phase = Phase::Body;
    if (wanted > 0 && expects_continue) {
      output.text += "HTTP/1.1 100 Continue\r\n\r\n";
      continue_sent = true;
    }
  }

  bool read_body() {
    std::size_t take = std::min(body_wanted - body.size(), unread().size());
    body.append(unread().substr(0, take));
    consume(take);
    body_left -= take;
    if (body.size() == body_wanted) {
      serve();
      return true;
    }
    if (peer_ended) {
      send_reply(context.handler->body_read_failed());
      return true;
    }
    return false;
  }

  void serve() {
    phase = Phase::Handler;
    Later later = [this]() -> Done {
      Post post = context.make_post();
      return [this, post = std::move(post)](Reply reply) {
        post([this, reply = std::move(reply)]() mutable { on_reply(std::move(reply)); });
      };
    };
    std::optional<Reply> reply =
        context.handler->serve(head, std::move(ticket), std::exchange(body, {}), later);
    if (reply) send_reply(*reply);
  }

  void on_reply(Reply reply) {
    if (phase != Phase::Handler) return;
    send_reply(reply);
    advance();
  }

  bool drain() {
    std::uint64_t take = std::min<std::uint64_t>(body_left, unread().size());
    consume(static_cast<std::size_t>(take));
    body_left -= take;
    if (body_left == 0) {
      phase = Phase::Head;
      return true;
    }
    if (peer_ended) {
      phase = Phase::Closing;
      return true;
    }
    return false;
  }

  void send_reply(const Reply& reply) {
    // The client of an unanswered 100-continue may send the body or not:
    // there is no telling where the next request would start.
    bool body_in_doubt = expects_continue && !continue_sent && body_left > 0;
    bool close = !keep_alive || reply.wants_close() || shutting_down || peer_ended ||
                 body_unbounded || body_left > DRAIN_LIMIT || body_in_doubt;
    write_reply(reply, close);
    if (close) {
      phase = Phase::Closing;
    } else {
      phase = body_left > 0 ? Phase::Drain : Phase::Head;
    }
  }

  // The parser cannot go on: nothing after this head can be trusted.
  void refuse(LayerRefusal refusal) {
    parser.reset();
    head_only = false;
    http10 = false;
    write_reply(context.handler->layer_refusal(refusal), true);
    input.clear();
    consumed = 0;
    phase = Phase::Closing;
  }

  void write_reply(const Reply& reply, bool close) {
    std::string& text = output.text;
    text += "HTTP/1.1 ";
    char number[24];
    text.append(number, std::to_chars(number, number + sizeof number, reply.status).ptr);
    text += ' ';
    text += reason_phrase(reply.status);
    text += "\r\n";
    for (const auto& [name, value] : reply.headers) {
      // Whether the connection stays is this layer's decision, written below.
      if (codec_owned_field(name) || beast::iequals(name, "connection")) continue;
      append_lower_ascii(text, name);
      text += ": ";
      text += value;
      text += "\r\n";
    }
    char* end = std::to_chars(number, number + sizeof number, reply.body_bytes().size()).ptr;
    append_field("content-length",
                 std::string_view(number, static_cast<std::size_t>(end - number)));
    char date[32];
    append_field("date", current_http_date(date));
    if (close) {
      append_field("connection", "close");
    } else if (http10) {
      append_field("connection", "keep-alive");
    }
    text += "\r\n";
    if (head_only) return;
    if (reply.shared_body) {
      output.append_shared(reply.shared_body);
    } else {
      text += reply.body;
    }
  }

  void append_field(std::string_view name, std::string_view value) {
    std::string& text = output.text;
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
};

H1Codec::H1Codec(CodecContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

H1Codec::~H1Codec() = default;

void H1Codec::receive(std::string_view bytes) {
  if (impl_->phase == Phase::Closing) return;
  impl_->drop_consumed();
  impl_->input.append(bytes);
  impl_->advance();
}

void H1Codec::receive_end() {
  impl_->peer_ended = true;
  impl_->advance();
}

void H1Codec::take_output(Output& into) {
  impl_->output.swap(into);
  impl_->unflushed += into.size();
}

void H1Codec::output_flushed() {
  impl_->unflushed = 0;
  impl_->advance();
}

std::size_t H1Codec::pending_output() const { return impl_->output_pending(); }

void H1Codec::room_freed() { impl_->advance(); }

bool H1Codec::wants_read() const {
  switch (impl_->phase) {
    case Phase::Head:
      return !impl_->peer_ended && impl_->context.has_room(impl_->output_pending());
    case Phase::Body:
    case Phase::Drain:
      return !impl_->peer_ended;
    case Phase::Handler:
    case Phase::Closing:
      return false;
  }
  return false;
}

bool H1Codec::finished() const {
  return impl_->phase == Phase::Closing && impl_->output_pending() == 0;
}

void H1Codec::shutdown() {
  impl_->shutting_down = true;
  // The reply is out already: the rest of its body no longer matters.
  if (impl_->phase == Phase::Drain) impl_->phase = Phase::Closing;
  impl_->advance();
}

bool H1Codec::awaiting_handler() const { return impl_->phase == Phase::Handler; }

bool H1Codec::replies_alone() const {
  return impl_->phase == Phase::Handler && impl_->unread().empty();
}

bool H1Codec::awaiting_peer() const {
  switch (impl_->phase) {
    case Phase::Head:
      return impl_->head_begun;
    case Phase::Body:
    case Phase::Drain:
      return !impl_->peer_ended;
    case Phase::Handler:
    case Phase::Closing:
      return false;
  }
  return false;
}

}  // namespace velora::http
