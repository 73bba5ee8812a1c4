/*
 * Drives an nghttp2 client session over a socket from the calling thread, with no thread of its
 * own. Submitting only queues frames in the session; they reach the socket when flush runs, which
 * run_until does at the start of each turn. Bytes read back go into the session, whose callbacks
 * record the replies in streams_ and the connection-level counters. Test conditions read that
 * state between turns, so nothing changes unless the connection is being run.
 */
#include "h2_client.hpp"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velora::http::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string text(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

}  // namespace

// Nested in H2Client so that these static functions, which match nghttp2's C signatures, can reach
// its private members.
struct H2Client::Callbacks {
  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    // Trailers arrive in HEADERS frames too, so their fields are appended after those of the
    // reply's head.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream& stream = self(user_data).streams_[frame->hd.stream_id];
    std::string n = text(name, name_length);
    std::string v = text(value, value_length);
    if (n == ":status") {
      stream.status = static_cast<unsigned>(std::stoul(v));
    } else {
      stream.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    self(user_data).streams_[stream_id].body.append(text(data, length));
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& client = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        ++client.goaway_count_;
        client.goaway_last_stream_ = frame->goaway.last_stream_id;
        client.goaway_error_ = frame->goaway.error_code;
        break;
      case NGHTTP2_RST_STREAM:
        // Only frames received come here, so a stream cancelled by reset_stream closes with reset
        // still false.
        client.streams_[frame->hd.stream_id].reset = true;
        break;
      case NGHTTP2_SETTINGS:
        // An ACK merely answers this client's own SETTINGS and says nothing of the server's
        // values.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) client.settings_received_ = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                      void* user_data) {
    Stream& stream = self(user_data).streams_[stream_id];
    stream.closed = true;
    stream.error_code = error_code;
    return 0;
  }

  // Hands over the next piece of a body whenever nghttp2 can send DATA. With 20,000 bytes and a
  // length of 16,384, the first call gives 16,384 and the second 3,616 with EOF. An empty body
  // gives 0 bytes and EOF at once.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<Body*>(source->ptr);
    std::size_t count = std::min(length, body.bytes.size() - body.sent);
    std::memcpy(buffer, body.bytes.data() + body.sent, count);
    body.sent += count;
    if (body.sent == body.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

H2Client::H2Client(UniqueFd fd) : fd_(std::move(fd)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Heads larger than nghttp2's default of 64 KiB go out too: the server
  // decides what it takes.
  nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
  // The session keeps `this` as user_data for the callbacks, so the client must stay at one
  // address; the deleted copy operations ensure that.
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::runtime_error("nghttp2_session_client_new failed");
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

H2Client::Fields H2Client::request(std::string method, std::string path, Fields extra) {
  Fields fields = {{":method", std::move(method)},
                   {":scheme", "http"},
                   {":path", std::move(path)},
                   {":authority", "localhost"}};
  // Pseudo-header fields must come before regular ones, hence `extra` goes last.
  fields.insert(fields.end(), extra.begin(), extra.end());
  return fields;
}

std::int32_t H2Client::submit(const Fields& fields, std::optional<std::string> body) {
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    // nghttp2 lowers a name it copies; kept here uncopied, it goes out as given.
    std::string& kept = names_.emplace_back(name);
    // The session reads the name when the frame is packed, after this call. names_ is a deque
    // because growing it leaves existing strings in place; a vector would move short ones. The
    // value is copied by nghttp2, so it may point into `fields`.
    nva.push_back({reinterpret_cast<std::uint8_t*>(kept.data()),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), kept.size(),
                   value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME});
  }
  nghttp2_data_provider provider{};
  nghttp2_data_provider* with_body = nullptr;
  if (body) {
    // read_body uses this address during later flushes; the unique_ptr keeps it fixed while
    // bodies_ grows.
    bodies_.push_back(std::make_unique<Body>(Body{std::move(*body), 0}));
    provider.source.ptr = bodies_.back().get();
    provider.read_callback = &Callbacks::read_body;
    with_body = &provider;
  }
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), with_body, nullptr);
  if (id < 0) throw std::runtime_error("nghttp2_submit_request failed");
  // Creates the entry now, so that stream(id) gives a reference that later callbacks update, not
  // the shared empty one.
  streams_[id];
  return id;
}

void H2Client::reset_stream(std::int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Sends each chunk whole before asking for the next, since nghttp2 counts it as sent and reuses
// its memory on the next call.
bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) return false;
    if (length == 0) return true;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(length)) {
      ssize_t n =
          ::send(fd_.get(), data + sent, static_cast<std::size_t>(length) - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A server that has closed may still have sent more than this client
      // has read: what it sent is read on, up to the end.
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        // The rest of the chunk is lost here, so run_until does not flush again once this is set.
        peer_closed_ = true;
        return true;
      }
      if (n < 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
}

bool H2Client::run_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!closed_ && !failed_ && !peer_closed_ && !flush()) failed_ = true;
    // Tested before the closed and failed checks, so that what the last read brought, or the close
    // itself, can still satisfy the condition. Even a zero timeout gets one flush and one test.
    if (condition()) return true;
    if (closed_ || failed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast truncates: with 0.7 ms left the count is 0 and the wait ends.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    std::uint8_t buffer[16384];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      continue;
    }
    // Runs the callbacks; any answers the session queues, such as a SETTINGS ACK, go out with the
    // next turn's flush.
    if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) failed_ = true;
  }
}

bool H2Client::run_until_closed(std::int32_t id, std::chrono::milliseconds timeout) {
  return run_until([&] { return streams_[id].closed; }, timeout);
}

const H2Client::Stream& H2Client::stream(std::int32_t id) const {
  static const Stream none;
  auto found = streams_.find(id);
  return found == streams_.end() ? none : found->second;
}

// Starts at the protocol's 65,535 and grows with WINDOW_UPDATE: an increment of 983,041 makes it
// 1,048,576. DATA sent lowers it.
std::int32_t H2Client::connection_send_window() const {
  return nghttp2_session_get_remote_window_size(session_);
}

// Gives the protocol's default until the server's SETTINGS has been processed, so wait for
// settings_received() first.
std::uint32_t H2Client::server_setting(int id) const {
  return nghttp2_session_get_remote_settings(session_, static_cast<nghttp2_settings_id>(id));
}

}  // namespace velora::http::test
