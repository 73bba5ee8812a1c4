#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

struct nghttp2_session;

namespace velora::http::test {

using namespace std::chrono_literals;

// An HTTP/2 client session (nghttp2) over a connected socket, driven by hand:
// submit requests, then run the connection until a condition holds. It sends
// header blocks exactly as given, including ones a server must refuse.
class H2Client {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  struct Stream {
    unsigned status = 0;
    Fields headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of a RST_STREAM, or of the close
    bool reset = false;            // closed by RST_STREAM from the server
  };

  explicit H2Client(UniqueFd fd);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // :method, :scheme http, :path and :authority localhost, then `extra`.
  static Fields request(std::string method, std::string path, Fields extra = {});

  // Submits a request whose header block is exactly `fields`; a body goes in
  // DATA frames after it.
  std::int32_t submit(const Fields& fields, std::optional<std::string> body = std::nullopt);

  // Sends what the session has queued, reading nothing: a peer that does
  // not read its replies. False when sending fails.
  bool send_only() { return flush(); }

  // Cancels a stream (RST_STREAM with CANCEL).
  void reset_stream(std::int32_t id);

  // Runs the connection until `condition` holds (true) or the time is up,
  // the connection closed or the session failed (false).
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);
  // Runs until the stream has closed.
  bool run_until_closed(std::int32_t id, std::chrono::milliseconds timeout = 5s);

  const Stream& stream(std::int32_t id) const;
  bool connection_closed() const { return closed_; }
  int goaway_count() const { return goaway_count_; }
  std::int32_t goaway_last_stream() const { return goaway_last_stream_; }
  std::uint32_t goaway_error() const { return goaway_error_; }
  bool settings_received() const { return settings_received_; }
  // What the server allows this client to send on the connection.
  std::int32_t connection_send_window() const;
  std::uint32_t server_setting(int id) const;

 private:
  struct Callbacks;
  bool flush();

  UniqueFd fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  struct Body {
    std::string bytes;
    std::size_t sent = 0;
  };
  std::vector<std::unique_ptr<Body>> bodies_;
  std::deque<std::string> names_;
  bool closed_ = false;
  bool failed_ = false;
  bool peer_closed_ = false;  // a send found the server's side closed
  bool settings_received_ = false;
  int goaway_count_ = 0;
  std::int32_t goaway_last_stream_ = -1;
  std::uint32_t goaway_error_ = 0;
};

}  // namespace velora::http::test
