/*
 * Drives a server over a blocking socket with exact bytes, so a test can check both the raw text
 * and the parsed form of a reply. Whatever is received passes through one deadline-bound read,
 * which tells data, a closed peer and a timeout apart; the callers turn those outcomes into parsed
 * responses or a yes or no. Unexpected socket errors are thrown as runtime_error instead.
 */
#include "raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace velora::http::test {

namespace {

using Clock = std::chrono::steady_clock;

enum class Read { Data, Closed, TimedOut };

// One read with a deadline. Closed covers an orderly end and a reset alike.
Read read_some(int fd, Clock::time_point deadline, std::string& into) {
  // The deadline is absolute, so a retry after EINTR waits only for what is left of it. Under one
  // millisecond left truncates to zero and counts as timed out.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Read::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Read::TimedOut;
    char buffer[16384];
    // A hangup also makes poll return positive, so recv is what tells it from data.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) return Read::Closed;
    if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    if (n == 0) return Read::Closed;
    into.append(buffer, static_cast<std::size_t>(n));
    return Read::Data;
  }
}

}  // namespace

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error that is thrown, where SIGPIPE
    // would end the test process. A short send leaves the rest for the next round.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> RawResponse::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    // Field names compare without case, and the first match wins when a name repeats.
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<RawResponse> read_responses(int fd, std::size_t count,
                                        std::chrono::milliseconds timeout, bool head_requests) {
  namespace beast_http = boost::beast::http;
  auto deadline = Clock::now() + timeout;
  std::vector<RawResponse> responses;
  // Holds bytes read past the current response for the next one. It ends with the call, so ask for
  // pipelined responses together.
  std::string input;
  bool closed = false;
  while (responses.size() < count) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.body_limit(boost::none);
    // A reply to HEAD may state a Content-Length with no body following; without this the parser
    // would wait for it.
    if (head_requests) parser.skip(true);
    std::size_t consumed = 0;
    for (;;) {
      boost::beast::error_code error;
      if (input.size() > consumed) {
        // An offset, not a pointer, marks the progress, since reading more may reallocate the
        // input.
        consumed += parser.put(
            boost::asio::buffer(input.data() + consumed, input.size() - consumed), error);
      } else {
        error = beast_http::error::need_more;
      }
      if (!error && parser.is_done()) break;
      if (error && error != beast_http::error::need_more) return responses;
      if (!error) continue;
      if (closed) {
        // The end of the stream completes a body that has no stated length; a response cut short
        // fails here and is left out.
        parser.put_eof(error);
        if (error || !parser.is_done()) return responses;
        break;
      }
      Read result = read_some(fd, deadline, input);
      if (result == Read::TimedOut) return responses;
      if (result == Read::Closed) closed = true;
    }
    RawResponse response;
    const auto& message = parser.get();
    response.status = message.result_int();
    std::size_t head_end = input.find("\r\n\r\n");
    // Keeps the blank line: for "HTTP/1.1 200 OK\r\n\r\n" the match is at 15, so the head is 19
    // bytes.
    response.head = input.substr(0, head_end == std::string::npos ? 0 : head_end + 4);
    for (const auto& field : message) {
      response.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    response.body = message.body();
    input.erase(0, consumed);
    responses.push_back(std::move(response));
  }
  return responses;
}

bool closes_without_more(int fd, std::chrono::milliseconds timeout, std::string* extra) {
  auto deadline = Clock::now() + timeout;
  std::string received;
  for (;;) {
    Read result = read_some(fd, deadline, received);
    if (result == Read::Data) continue;
    // Filled on a timeout too.
    if (extra) *extra = received;
    return result == Read::Closed && received.empty();
  }
}

bool stays_silent(int fd, std::chrono::milliseconds quiet) {
  std::string received;
  return read_some(fd, Clock::now() + quiet, received) == Read::TimedOut;
}

std::string without_date(std::string head) {
  auto start = head.find("\r\ndate: ");
  if (start == std::string::npos) return head;
  // Skips the 8 bytes of the match, so only the value is replaced.
  start += 8;
  auto end = head.find("\r\n", start);
  return head.replace(start, end - start, "<date>");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout checks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace velora::http::test
