#include "http/h1_codec.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "http/reply_fields.hpp"

namespace velora::http {

namespace {

namespace beast_http = boost::beast::http;
using HeadParser = beast_http::request_parser<beast_http::empty_body>;

enum class Phase {
  Head,     // reading a request head
  Body,     // reading the admitted body
  Handler,  // the handler has the request
  Drain,    // the reply is out; the unread body is read and dropped
  Closing,  // no further request: close once the output is written
};

std::string reason_phrase(unsigned status) {
  auto known = beast_http::int_to_status(status);
  if (known == beast_http::status::unknown) return {};
  return std::string(beast_http::obsolete_reason(known));
}

// The reply of this layer itself, to a request it cannot parse.
Reply layer_reply(unsigned status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"content-type", "text/plain; charset=utf-8"}};
  reply.body = std::move(text);
  return reply;
}

}  // namespace

struct H1Codec::Impl {
  explicit Impl(CodecContext context) : context(std::move(context)) {}

  CodecContext context;
  Phase phase = Phase::Head;
  std::string input;
  std::string output;
  bool unflushed = false;  // output taken by the connection, not yet written
  bool shutting_down = false;
  bool peer_ended = false;

  // The request in progress.
  std::optional<HeadParser> parser;
  bool head_begun = false;  // bytes of the next head have arrived
  RequestHead head;
  bool head_only = false;  // HEAD: the reply's body is not sent
  bool keep_alive = true;
  bool http10 = false;
  bool expects_continue = false;
  bool continue_sent = false;
  bool body_unbounded = false;  // chunked: its length is unknown until read
  std::uint64_t body_left = 0;  // announced body bytes not yet consumed
  std::size_t body_wanted = 0;
  std::string body;

  bool output_pending() const { return !output.empty() || unflushed; }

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
    // One reply at a time: a pipelined request waits until the previous
    // reply has been written, which bounds what a peer that does not read
    // can make us hold.
    if (output_pending()) return false;
    if (input.empty()) {
      // Beast takes the request line on its own, so a head may have begun
      // with nothing left here; it is never handed an empty buffer.
      if (peer_ended || (shutting_down && !head_begun)) {
        phase = Phase::Closing;
        return true;
      }
      return false;
    }
    if (!parser) {
      parser.emplace();
      parser->header_limit(HEAD_LIMIT);
      // The handler decides how large a body may be; Beast's default would
      // refuse a large Content-Length before the handler could answer it.
      parser->body_limit(boost::none);
    }
    head_begun = true;
    boost::beast::error_code error;
    std::size_t used = parser->put(boost::asio::buffer(input), error);
    input.erase(0, used);
    if (error == beast_http::error::need_more) {
      if (!peer_ended) return false;
      phase = Phase::Closing;
      return true;
    }
    if (error == beast_http::error::header_limit) {
      refuse(layer_reply(431, "request header fields too large"));
      return true;
    }
    if (error) {
      refuse(layer_reply(400, "malformed HTTP request"));
      return true;
    }
    begin_request();
    return true;
  }

  void begin_request() {
    const auto& request = parser->get();
    head = RequestHead{};
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    bool transfer_encoding = false;
    for (const auto& field : request) {
      switch (field.name()) {
        case beast_http::field::origin:
          if (!head.origin) head.origin = std::string(field.value());
          break;
        case beast_http::field::host:
          if (!head.host) head.host = std::string(field.value());
          break;
        case beast_http::field::content_length:
          head.content_lengths.emplace_back(field.value());
          break;
        case beast_http::field::content_type:
          if (!head.content_type) head.content_type = std::string(field.value());
          break;
        case beast_http::field::transfer_encoding:
          transfer_encoding = true;
          break;
        default:
          break;
      }
    }
    head_only = request.method() == beast_http::verb::head;
    keep_alive = request.keep_alive();
    http10 = request.version() < 11;
    expects_continue =
        !http10 && boost::beast::iequals(request[beast_http::field::expect], "100-continue");
    continue_sent = false;
    body_unbounded = parser->chunked();
    body_left = body_unbounded ? 0 : parser->content_length().value_or(0);
    parser.reset();
    head_begun = false;

    // A transfer coding other than a final chunked leaves the body's length
    // unknown (Beast reads such a request as bodiless, and lets Content-Length
    // decide when it came first): nothing after this head can be trusted.
    if (transfer_encoding && !body_unbounded) {
      refuse(layer_reply(400, "malformed HTTP request"));
      return;
    }

    Admission admission = context.handler->admit(head);
    if (auto* reply = std::get_if<Reply>(&admission)) {
      send_reply(std::move(*reply));
    } else {
      begin_body(std::get<ReadBody>(admission).length);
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
      output += "HTTP/1.1 100 Continue\r\n\r\n";
      continue_sent = true;
    }
  }

  bool read_body() {
    std::size_t take = std::min(body_wanted - body.size(), input.size());
    body.append(input, 0, take);
    input.erase(0, take);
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
    Post post = context.make_post();
    context.handler->serve(
        head, std::exchange(body, {}), [this, post = std::move(post)](Reply reply) {
          post([this, reply = std::move(reply)]() mutable { on_reply(std::move(reply)); });
        });
  }

  void on_reply(Reply reply) {
    if (phase != Phase::Handler) return;
    send_reply(std::move(reply));
    advance();
  }

  bool drain() {
    std::uint64_t take = std::min<std::uint64_t>(body_left, input.size());
    input.erase(0, take);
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

  void send_reply(Reply reply) {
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

  void refuse(Reply reply) {
    head_only = false;
    http10 = false;
    write_reply(reply, true);
    input.clear();
    phase = Phase::Closing;
  }

  void write_reply(const Reply& reply, bool close) {
    output += "HTTP/1.1 ";
    output += std::to_string(reply.status);
    output += ' ';
    output += reason_phrase(reply.status);
    output += "\r\n";
    for (const auto& [name, value] : reply.headers) {
      std::string lower = lower_ascii(name);
      // Whether the connection stays is this layer's decision, written below.
      if (codec_owned_field(lower) || lower == "connection") continue;
      append_field(lower, value);
    }
    append_field("content-length", std::to_string(reply.body.size()));
    append_field("date", http_date());
    if (close) {
      append_field("connection", "close");
    } else if (http10) {
      append_field("connection", "keep-alive");
    }
    output += "\r\n";
    if (!head_only) output += reply.body;
  }

  void append_field(std::string_view name, std::string_view value) {
    output += name;
    output += ": ";
    output += value;
    output += "\r\n";
  }
};

H1Codec::H1Codec(CodecContext context) : impl_(std::make_unique<Impl>(std::move(context))) {}

H1Codec::~H1Codec() = default;

void H1Codec::receive(std::string_view bytes) {
  if (impl_->phase == Phase::Closing) return;
  impl_->input.append(bytes);
  impl_->advance();
}

void H1Codec::receive_end() {
  impl_->peer_ended = true;
  impl_->advance();
}

std::string H1Codec::take_output() {
  if (!impl_->output.empty()) impl_->unflushed = true;
  return std::exchange(impl_->output, {});
}

void H1Codec::output_flushed() {
  impl_->unflushed = false;
  impl_->advance();
}

bool H1Codec::wants_read() const {
  switch (impl_->phase) {
    case Phase::Head:
      return !impl_->peer_ended && !impl_->output_pending();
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
  return impl_->phase == Phase::Closing && !impl_->output_pending();
}

void H1Codec::shutdown() {
  impl_->shutting_down = true;
  // The reply is out already: the rest of its body no longer matters.
  if (impl_->phase == Phase::Drain) impl_->phase = Phase::Closing;
  impl_->advance();
}

bool H1Codec::awaiting_handler() const { return impl_->phase == Phase::Handler; }

}  // namespace velora::http
