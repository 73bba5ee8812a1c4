// Every reply the request hub makes, as a real client sees it over HTTP/1.1
// and HTTP/2: status, our headers exactly, and the body bytes.
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/sandbox.hpp"

namespace velora::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Our headers: everything but what the HTTP layer adds to every reply.
Headers own_headers(const HttpResult& result) {
  // Order and duplicates are kept, so comparing the result with an expected list also checks the
  // order in which the headers arrive and that none is repeated.
  Headers own;
  for (const auto& header : result.headers) {
    // The match is on lowercase names. The two headers dropped here are checked on their own in
    // EveryHubReplyIsExact.
    if (header.first != "content-length" && header.first != "date") own.push_back(header);
  }
  return own;
}

// Expected headers are compared as whole pairs, so name case and value must match to the byte.
const std::pair<std::string, std::string> JSON{"content-type", "application/json"};
const std::pair<std::string, std::string> TEXT{"content-type", "text/plain; charset=utf-8"};
const std::pair<std::string, std::string> PROTOCOL{"x-zorv-helper-protocol", "6"};
const std::pair<std::string, std::string> CLOSE{"connection", "close"};

struct Case {
  const char* what;
  HttpRequest request;
  long status;
  Headers headers;       // over HTTP/1.1; HTTP/2 drops connection: close
  std::string body;
  // curl sends a Host header over HTTP/2 as :authority, which the guard
  // never reads: those cases speak HTTP/1.1 only.
  bool http1_only = false;
};

// Leaves the method at the HttpRequest default; a test that wants another one sets it afterwards,
// as the PUT and HEAD requests do.
HttpRequest get(std::string target, std::vector<std::string> headers = {}) {
  HttpRequest request;
  request.target = std::move(target);
  request.headers = std::move(headers);
  return request;
}

// The JSON content type is added after the caller's own headers. A request that needs another
// type, or none, must replace the whole header list after this call.
HttpRequest post(std::string target, std::string body, std::vector<std::string> headers = {}) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::move(target);
  request.body = std::move(body);
  headers.push_back("Content-Type: application/json");
  request.headers = std::move(headers);
  return request;
}

// Nothing is escaped, so code and message must not hold quotes or backslashes. The key order
// matters because bodies are compared as text, not as parsed JSON.
std::string error_body(const char* code, const char* message) {
  return std::string("{\"code\":\"") + code + "\",\"message\":\"" + message + "\"}";
}

// The parameter is the protocol version. Each version gets its own run of the test, with a new
// sandbox and service, and so a log buffer that starts without the other run's lines.
class Replies : public ::testing::TestWithParam<HttpVersion> {};

TEST_P(Replies, EveryHubReplyIsExact) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  const std::string digest = file_sha256_hex(CORE_DOUBLE);

  HttpRequest text_plain = post("/start", "{}");
  text_plain.headers = {"Content-Type: text/plain"};
  HttpRequest no_length = post("/stop", "{\"sessionId\":\"x\"}", {"Content-Length:", "Transfer-Encoding: chunked"});
  if (GetParam() == HttpVersion::Http2) no_length.headers = {"Content-Length:", "Content-Type: application/json"};
  HttpRequest put = get("/stop");
  put.method = "PUT";
  HttpRequest head = get("/logs");
  head.method = "HEAD";
  HttpRequest ping_with_body = post("/ping?coreSha256=" + digest, "{\"coreSha256\":\"x\"}");
  ping_with_body.method = "GET";
  HttpRequest logs_with_body = post("/logs", "ignored");
  logs_with_body.method = "GET";

  const std::vector<Case> cases = {
      {"unknown route", get("/unknown"), 404, {JSON}, error_body("notFound", "Helper endpoint not found")},
      {"browser origin", get("/logs", {"Origin: null"}), 403, {JSON, CLOSE},
       error_body("invalidRequest", "browser origins and non-local hosts are not allowed")},
      {"percent-escaped host", get("/logs", {"Host: local%68ost"}), 403, {JSON, CLOSE},
       error_body("invalidRequest", "browser origins and non-local hosts are not allowed"), true},
      {"host outside visible ASCII", get("/logs", {"Host: local\xC3\xA9"}), 400, {JSON},
       error_body("invalidRequest", "invalid request header"), true},
      {"ping without query", get("/ping"), 400, {JSON, PROTOCOL},
       error_body("invalidRequest", "invalid ping query")},
      {"JSON body without its key", post("/stop", "{}"), 400, {JSON},
       error_body("invalidRequest", "invalid JSON request body")},
      {"body over the limit", post("/stop", std::string(4097, ' ')), 413, {JSON, CLOSE},
       error_body("invalidRequest", "request body exceeds 4096 bytes")},
      // The unread chunked body cannot be skipped safely, so HTTP/1.1 closes.
      {"no body length", no_length, 411, {JSON, CLOSE},
       error_body("invalidRequest", "request body length is required")},
      {"wrong method", put, 405, {JSON},
       error_body("invalidRequest", "Helper endpoint does not accept this method")},
      {"wrong content type", text_plain, 500, {JSON},
       error_body("internalError", "unhandled Helper request rejection")},
      {"digest mismatch", get("/ping?coreSha256=" + std::string(64, '0')), 409, {JSON, PROTOCOL},
       error_body("coreSha256Mismatch", "Core SHA256 mismatch")},
      {"ping", get("/ping/?coreSha256=" + digest), 200, {TEXT, PROTOCOL}, "/opt/velora/VeloraHelperService"},
      // The route reads no body: one that comes with a GET is ignored.
      {"ping with a body", ping_with_body, 200, {TEXT, PROTOCOL}, "/opt/velora/VeloraHelperService"},
      {"logs with a body", logs_with_body, 200, {TEXT, {"cache-control", "no-store"}},
       "Helper ping rejected a Core SHA256 mismatch"},
      {"logs", get("/logs?x=1", {"Host: LOCALHOST:8080"}), 200, {TEXT, {"cache-control", "no-store"}},
       "Helper ping rejected a Core SHA256 mismatch"},
      {"stop without a Core", post("/stop", "[\"0123456789abcdef0123456789abcdef\"]"), 200, {JSON},
       "{\"sessionId\":\"0123456789abcdef0123456789abcdef\",\"stopped\":false,\"reason\":\"notRunning\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.http1_only && GetParam() == HttpVersion::Http2) continue;
    HttpRequest request = c.request;
    request.version = GetParam();
    HttpResult result = sandbox.http(request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.status, c.status);
    Headers expected = c.headers;
    if (GetParam() == HttpVersion::Http2) std::erase(expected, CLOSE);
    EXPECT_EQ(own_headers(result), expected);
    EXPECT_EQ(result.header("content-length"), std::optional<std::string>(std::to_string(result.body.size())));
    EXPECT_TRUE(result.header("date"));
    EXPECT_EQ(result.body, c.body);
  }

  // HEAD is refused like any other method; its reply has no body on the wire.
  head.version = GetParam();
  HttpResult refused_head = sandbox.http(head);
  EXPECT_EQ(refused_head.status, 405);
}

// The generator turns the parameter into a readable suffix, so the tests end in /Http1 and /Http2
// instead of an index.
INSTANTIATE_TEST_SUITE_P(BothProtocols, Replies, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2),
                         [](const auto& info) { return info.param == HttpVersion::Http1 ? "Http1" : "Http2"; });

TEST(Ping, TellsWhetherTheCoreFileIsThere) {
  const std::string digest = file_sha256_hex(CORE_DOUBLE);
  struct Case {
    const char* what;
    CoreKind core;
    std::string core_source;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"present", CoreKind::File, CORE_DOUBLE, 200, "/opt/velora/VeloraHelperService"},
      {"another file: only a start hashes it", CoreKind::File, SAMPLE_CORE, 200, "/opt/velora/VeloraHelperService"},
      {"missing", CoreKind::None, "", 409, "No such file or directory (os error 2)"},
      {"a directory opens", CoreKind::Directory, "", 200, "/opt/velora/VeloraHelperService"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.core = c.core;
    if (!c.core_source.empty()) options.core_source = c.core_source;
    Sandbox sandbox(options);
    ASSERT_TRUE(sandbox.ready());
    ASSERT_TRUE(sandbox.start_service());
    ASSERT_TRUE(sandbox.wait_for_socket());
    for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
      HttpRequest request = get("/ping?coreSha256=" + digest);
      request.version = version;
      HttpResult result = sandbox.http(request);
      ASSERT_TRUE(result.ok()) << result.error;
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.body, c.body);
      EXPECT_EQ(own_headers(result), (Headers{TEXT, PROTOCOL}));
    }
    std::string logs = sandbox.http(get("/logs")).body;
    if (c.status == 200) {
      EXPECT_EQ(logs, "");
    } else {
      EXPECT_EQ(logs, "Helper ping failed: " + c.body + "\nHelper ping failed: " + c.body);
    }
  }
}

}  // namespace
}  // namespace velora::test
