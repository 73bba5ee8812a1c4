#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

// Clients for the control socket. They run inside the sandbox, in a child
// started by Sandbox::as_user, and their results cross the pipe back to the
// test with encode/decode.
namespace velora::test {

inline constexpr const char* CONTROL_SOCKET = "/run/zorv/helper.sock";

enum class HttpVersion { Http1, Http2 };

struct HttpRequest {
  std::string method = "GET";
  // Sent as it is (curl is told not to normalise dot segments).
  std::string target = "/ping";
  // Whole header lines, "Name: value". "Name:" removes a header that libcurl
  // adds by itself (Host, Accept, Content-Type for a body, Expect for a body
  // over 1 KiB); "Name;" sends the header with an empty value.
  std::vector<std::string> headers{};
  // A body is sent with Content-Length. libcurl then also adds
  // "Content-Type: application/x-www-form-urlencoded" unless the headers
  // name a Content-Type or remove it.
  std::optional<std::string> body{};
  HttpVersion version = HttpVersion::Http1;
  std::string socket_path = CONTROL_SOCKET;
  std::chrono::milliseconds timeout{10000};
};

struct HttpResult {
  // Empty when a complete response arrived; libcurl's text otherwise.
  std::string error{};
  long status = 0;
  // In the order received, names lower-cased, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  bool ok() const { return error.empty(); }
  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

HttpResult http_request(const HttpRequest& request);
std::string encode(const HttpResult& result);
HttpResult decode_http_result(std::string_view bytes);

struct RawRequest {
  std::string bytes{};
  std::string socket_path = CONTROL_SOCKET;
  // How long to wait for the peer to close after the bytes are sent.
  std::chrono::milliseconds timeout{5000};
  // Half-close the connection after sending.
  bool shutdown_write = false;
  // Stops reading early once this says the response is complete.
  std::function<bool(std::string_view received)> complete{};
};

struct RawResult {
  // Empty unless connecting, sending or receiving failed.
  std::string error{};
  // The errno of a failed connect, 0 otherwise.
  int connect_errno = 0;
  std::string received{};
  bool peer_closed = false;

  bool ok() const { return error.empty(); }
};

// Connects, sends the bytes exactly, then reads until the peer closes, the
// `complete` check holds or the timeout passes.
RawResult raw_exchange(const RawRequest& request);
std::string encode(const RawResult& result);
RawResult decode_raw_result(std::string_view bytes);

// A blocking connection to a Unix socket, or the errno of the failure.
struct Connected {
  UniqueFd fd{};
  int error = 0;
};
Connected connect_unix(const std::string& path);

// Reads until EOF, the check holds or the deadline; true when the peer closed.
bool read_until(int fd, std::string& into, std::chrono::steady_clock::time_point deadline,
                const std::function<bool(std::string_view)>& complete = {});

}  // namespace velora::test
