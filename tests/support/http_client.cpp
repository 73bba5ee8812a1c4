/*
 * Talks to a Unix socket in two ways. http_request lets libcurl speak HTTP and gathers the reply
 * through callbacks, while raw_exchange sends given bytes unchanged and keeps whatever comes back.
 * Both make a new connection per call and put failures into the result's error text. connect_unix
 * and read_until carry the raw path and also serve callers that manage a connection themselves.
 * The encode and decode pairs turn a result into one string and back for the way between
 * processes, so the two sides of a pair must agree on the field order.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "support/wire.hpp"

namespace velora::test {
namespace {

// Taking unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the argument, so the text must outlive it. On a header line this also
// removes the line break libcurl leaves at the end.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// What libcurl hands to both callbacks. The result it points to must live until the transfer is
// over.
struct Collected {
  HttpResult* result;
};

// libcurl passes one whole header line per call, without a final zero. The return value must be
// the full byte count, as a smaller one makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* result = static_cast<Collected*>(user)->result;
  std::string_view line(data, size * count);
  // A new status line (after 100 Continue, say) starts the headers afresh.
  if (line.starts_with("HTTP/")) {
    result->headers.clear();
    return line.size();
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon; it is skipped but still reported as
  // handled.
  if (colon == std::string_view::npos) return line.size();
  // Splits at the first colon, so a value may hold more of them: "Name: a:b" is stored as "name"
  // and "a:b".
  result->headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

// A body can arrive in many pieces, so each is appended. The size is explicit and zero bytes
// survive.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Collected*>(user)->result->body.append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Compares exactly against names stored in lower case, so asking for "Content-Type" finds nothing
// while "content-type" does.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResult::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

HttpResult http_request(const HttpRequest& request) {
  HttpResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "curl_easy_init failed";
    return result;
  }
  CURL* c = curl.get();
  Collected collected{&result};
  // The host fills the URL and the Host header; the connection itself goes to the socket path set
  // below.
  std::string url = "http://localhost" + request.target;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.socket_path.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included. libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.version == HttpVersion::Http2) {
    // Speaks HTTP/2 from the first byte, with no upgrade from HTTP/1.1.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    // libcurl 7.88 fails a second request on a reused prior-knowledge connection.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes just the method word. Without NOBODY libcurl would wait for the body
  // that a HEAD reply announces but does not send.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.body) {
    // libcurl keeps this pointer and does not copy, so the request must outlive the transfer. The
    // explicit size lets the body hold zero bytes; an empty body that is present is still sent,
    // with length 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : request.headers) {
    // On failure the old list is untouched and still owned by `headers`. On success the old head
    // is part of the returned list, so it is released before the reset; otherwise the reset would
    // free entries still in use.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      result.error = "curl_slist_append failed";
      return result;
    }
    (void)headers.release();
    headers.reset(appended);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &collected);
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(c);
  // Read on failure too: a transfer cut off in the body can leave status 200 next to an error, so
  // ok() decides and not the status. Without any response it is 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  if (code != CURLE_OK) {
    // libcurl's detailed text is preferred; the buffer starts as zeros so that an unset one can be
    // told apart.
    result.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }
  return result;
}

std::string encode(const HttpResult& result) {
  WireWriter writer;
  // The header count goes before the pairs, so the reader knows how many to expect.
  writer.add(result.error).add_int(result.status).add(result.body).add_int(static_cast<std::int64_t>(result.headers.size()));
  for (const auto& [name, value] : result.headers) writer.add(name).add(value);
  return writer.take();
}

HttpResult decode_http_result(std::string_view bytes) {
  HttpResult result;
  WireReader reader(bytes);
  auto error = reader.next();
  auto status = reader.next_int();
  auto body = reader.next();
  auto count = reader.next_int();
  // The values are dereferenced only after the reader says all of them were there.
  if (reader.ok()) {
    for (std::int64_t i = 0; i < *count && reader.ok(); ++i) {
      auto name = reader.next();
      auto value = reader.next();
      if (name && value) result.headers.emplace_back(std::move(*name), std::move(*value));
    }
  }
  if (!reader.ok() || !reader.at_end()) {
    // Not an encoded result: most likely the sandbox's own failure text.
    HttpResult failed;
    failed.error = "undecodable client result: " + std::string(bytes);
    return failed;
  }
  result.error = std::move(*error);
  result.status = static_cast<long>(*status);
  result.body = std::move(*body);
  return result;
}

Connected connect_unix(const std::string& path) {
  Connected connected;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is left for the final zero, which the zeroed structure supplies. A longer path is
  // refused rather than cut, since a cut one would name another socket.
  if (path.size() >= sizeof(address.sun_path)) {
    connected.error = ENAMETOOLONG;
    return connected;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    connected.error = errno;
    return connected;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is saved before `fd` goes out of scope, as closing may change it.
    connected.error = errno;
    return connected;
  }
  connected.fd = std::move(fd);
  return connected;
}

bool read_until(int fd, std::string& into, std::chrono::steady_clock::time_point deadline,
                const std::function<bool(std::string_view)>& complete) {
  char buffer[65536];
  // Tested before each read, so bytes already in `into` can satisfy it without touching the
  // socket. New bytes are appended behind them.
  while (!(complete && complete(into))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Time is cut to whole milliseconds, so less than one left counts as over.
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset counts as the peer closing: it is how a refused connection ends.
    if (got <= 0) return true;
    into.append(buffer, static_cast<std::size_t>(got));
  }
  return false;
}

RawResult raw_exchange(const RawRequest& request) {
  RawResult result;
  // Starts before the connect, so time spent connecting and sending shortens the reading.
  auto deadline = std::chrono::steady_clock::now() + request.timeout;
  auto connected = connect_unix(request.socket_path);
  if (!connected.fd) {
    result.connect_errno = connected.error;
    result.error = std::string("connect: ") + std::strerror(connected.error);
    return result;
  }
  int fd = connected.fd.get();
  std::string_view pending = request.bytes;
  while (!pending.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end the
    // process. A send may take part of the bytes, hence the loop.
    ssize_t sent = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) {
      // The peer may have answered and closed already: still read what it sent.
      result.error = std::string("send: ") + std::strerror(errno);
      break;
    }
    pending.remove_prefix(static_cast<std::size_t>(sent));
  }
  // The peer sees the end of the input but can still answer.
  if (request.shutdown_write) ::shutdown(fd, SHUT_WR);
  // After a failed send the received bytes are kept beside the error, so ok() is false even when a
  // full answer came in.
  result.peer_closed = read_until(fd, result.received, deadline, request.complete);
  return result;
}

std::string encode(const RawResult& result) {
  return WireWriter()
      .add(result.error)
      .add_int(result.connect_errno)
      .add(result.received)
      .add_int(result.peer_closed ? 1 : 0)
      .take();
}

RawResult decode_raw_result(std::string_view bytes) {
  WireReader reader(bytes);
  auto error = reader.next();
  auto connect_errno = reader.next_int();
  auto received = reader.next();
  auto closed = reader.next_int();
  // Leftover bytes count as a failure as well as missing ones, and the text is kept for the test's
  // message.
  if (!reader.ok() || !reader.at_end()) {
    RawResult failed;
    failed.error = "undecodable client result: " + std::string(bytes);
    return failed;
  }
  return RawResult{.error = std::move(*error),
                   .connect_errno = static_cast<int>(*connect_errno),
                   .received = std::move(*received),
                   .peer_closed = *closed != 0};
}

}  // namespace velora::test
