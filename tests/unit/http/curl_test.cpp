/*
 * Drives TestServer with libcurl over its Unix socket, so that an independent client judges the
 * HTTP/1.1 and HTTP/2 replies. `Curl::perform` sets the options, runs one blocking transfer and
 * gathers the outcome in a CurlReply. The easy handle outlives each call and may keep its
 * connection, and the HTTP/1.1 tests tell reuse from a fresh connection by `new_connections`.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_server.hpp"

namespace velora::http::test {
namespace {

// The numeric fields are long because curl_easy_getinfo writes these values through a pointer to
// long.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  long new_connections = 0;
  std::vector<std::string> header_lines;
  std::string body;

  // Lines keep their CRLF, so a prefix that ends in "\r\n" checks the whole line, and the match is
  // case-sensitive.
  bool has_header_line(std::string_view prefix) const {
    return std::any_of(header_lines.begin(), header_lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
};

// One easy handle; successive requests reuse its connection where allowed.
class Curl {
 public:
  explicit Curl(std::string socket_path, bool http2 = false)
      : socket_path_(std::move(socket_path)), http2_(http2) {
    // The static runs the global setup once, before the first handle is made, however many Curl
    // objects follow.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    easy_ = curl_easy_init();
  }
  ~Curl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }

  CurlReply perform(const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::vector<std::string> headers = {}) {
    CurlReply reply;
    // libcurl keeps only a pointer to the list, so the previous one has to live until the next
    // call replaces it.
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    for (const auto& header : headers) headers_ = curl_slist_append(headers_, header.c_str());
    // The socket path decides where the connection goes; "localhost" only supplies the authority
    // sent to the server.
    std::string url = "http://localhost" + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, socket_path_.c_str());
    // A server that never answers fails the test after ten seconds instead of blocking it.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    if (http2_) {
      curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      // This libcurl fails a second request on a reused prior-knowledge connection.
      curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
    }
    if (body) {
      // The bytes are not copied: `body` has to stay alive until the transfer ends. Setting this
      // option also turns the request into a POST.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      // Options persist on the handle, so a GET after a POST has to switch the method back.
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Curl::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Curl::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply.header_lines);
    reply.code = curl_easy_perform(easy_);
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &reply.version);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &reply.new_connections);
    return reply;
  }

 private:
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    // A smaller count than was offered would make libcurl abort the transfer with a write error.
    return size * count;
  }
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    // libcurl calls this once per complete header line, so one entry is one line.
    static_cast<std::vector<std::string>*>(out)->emplace_back(data, size * count);
    return size * count;
  }

  std::string socket_path_;
  bool http2_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
};

TEST(CurlClient, Http1RequestsShareOneConnection) {
  TestServer server;
  Curl curl(server.socket_path());
  auto first = curl.perform("/first");
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(first.body, "GET /first ");
  EXPECT_TRUE(first.has_header_line("content-type: text/plain\r\n"));
  // "GET /first " is 3 + 1 + 6 + 1 = 11 bytes; the trailing space stands before an empty body.
  EXPECT_TRUE(first.has_header_line("content-length: 11\r\n"));

  // Large enough for libcurl to ask for 100-continue first.
  std::string body(4096, 'b');
  auto second = curl.perform("/second", body);
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_EQ(second.body, "POST /second " + body);
  EXPECT_EQ(second.new_connections, 0) << "the connection was reused";
}

TEST(CurlClient, Http1RefusalClosesTheConnection) {
  TestServer server;
  Curl curl(server.socket_path());
  // FakeHandler refuses a request for having an Origin at all, and asks for the close in that
  // reply.
  auto refused = curl.perform("/a", std::nullopt, {"Origin: http://example.test"});
  ASSERT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.has_header_line("connection: close\r\n"));
  auto next = curl.perform("/b");
  ASSERT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(next.new_connections, 1) << "a new connection after the close";
}

TEST(CurlClient, Http2WithPriorKnowledge) {
  TestServer server;
  Curl curl(server.socket_path(), true);
  auto get = curl.perform("/a?b=c");
  ASSERT_EQ(get.code, CURLE_OK) << curl_easy_strerror(get.code);
  EXPECT_EQ(get.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /a?b=c ");

  std::string body(4096, 'p');
  auto post = curl.perform("/p", body, {"Content-Type: application/json"});
  ASSERT_EQ(post.code, CURLE_OK) << curl_easy_strerror(post.code);
  EXPECT_EQ(post.body, "POST /p " + body);

  auto refused = curl.perform("/r", std::nullopt, {"Origin: null"});
  ASSERT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 403);
  // HTTP/2 forbids this field, so the "connection: close" that the handler puts in its refusal
  // must not reach the client.
  EXPECT_FALSE(refused.has_header_line("connection"));

  auto heads = server.handler().heads();
  // The refused request counts too, since `admit` records the head before it decides.
  ASSERT_EQ(heads.size(), 3u);
  // 4096 is the largest length that FakeHandler admits for a POST.
  EXPECT_EQ(heads[1].content_lengths, std::vector<std::string>{"4096"});
  EXPECT_EQ(heads[1].content_type, "application/json");
  EXPECT_FALSE(heads[0].host) << "curl sends only :authority over HTTP/2";
}

}  // namespace
}  // namespace velora::http::test
