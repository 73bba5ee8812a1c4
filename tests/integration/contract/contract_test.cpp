// The API description in api/openapi.yaml held against the real service:
// every case of the README's tables is sent over HTTP/1.1 and HTTP/2 (raw
// HTTP/1.1 where the bytes matter), each reply is recorded whole, and
// tests/contract/check_replies.py checks every one against the description.
// A reply that the description does not allow fails here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "integration/supervision/supervision_fixture.hpp"
#include "shared/pinned_digest.hpp"
#include "support/process.hpp"

namespace velora::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The description and the checker are read from the source tree, because the checker runs outside
// the sandbox.
const std::string DESCRIPTION = std::string(PROJECT_SOURCE_DIR) + "/api/openapi.yaml";
const std::string CHECKER = std::string(PROJECT_SOURCE_DIR) + "/tests/contract/check_replies.py";

// One request with its whole reply, as the checker gets it. Contract::send fills it by position,
// so the order of the fields matters.
struct Exchange {
  std::string what;
  std::string protocol;
  std::string method;
  std::string target;  // origin form: what the routes see
  long status = 0;
  Headers headers;
  std::string body;
};

const char* protocol_name(HttpVersion version) {
  return version == HttpVersion::Http1 ? "HTTP/1.1" : "HTTP/2";
}

// A complete HTTP/1.1 response in `bytes`: status, headers (names lower-cased)
// and the Content-Length's worth of body.
std::optional<Exchange> parse_response(const std::string& bytes) {
  // No value means "not complete yet" as well as "not HTTP/1.1": send_raw calls this on what has
  // arrived so far to learn whether to go on reading.
  auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) return std::nullopt;
  Exchange parsed;
  // "HTTP/1.1 " is 9 characters long, so the three status digits start at index 9: "HTTP/1.1 431
  // ..." gives 431.
  parsed.status = std::stol(bytes.substr(9, 3));
  std::size_t line = bytes.find("\r\n") + 2;
  std::size_t length = 0;
  // head_end is where the last field's own line end begins. After that field, line is head_end + 2
  // and the loop stops; a head without fields starts at that value and never enters it.
  while (line < head_end + 2) {
    std::size_t end = bytes.find("\r\n", line);
    std::string field = bytes.substr(line, end - line);
    std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = field.substr(field.find_first_not_of(' ', colon + 1));
    if (name == "content-length") length = std::stoul(value);
    parsed.headers.emplace_back(name, value);
    line = end + 2;
  }
  // The 4 is the length of the blank-line separator. With head_end at 100 and a Content-Length of
  // 20, 124 bytes must be there. Without a Content-Length the reply counts as complete once its
  // head is, with an empty body.
  if (bytes.size() < head_end + 4 + length) return std::nullopt;
  parsed.body = bytes.substr(head_end + 4, length);
  return parsed;
}

// Headers become an array of [name, value] pairs rather than an object, so repeated names and
// their order survive. The outer list becomes an object because each of its entries is a pair that
// starts with a string.
boost::json::value to_json(const Exchange& exchange) {
  boost::json::array headers;
  for (const auto& [name, value] : exchange.headers) headers.push_back({name, value});
  return {{"what", exchange.what},     {"protocol", exchange.protocol},
          {"method", exchange.method}, {"target", exchange.target},
          {"status", exchange.status}, {"headers", std::move(headers)},
          {"body", exchange.body}};
}

// Runs the checker over the exchanges; its report is the failure message.
::testing::AssertionResult fit_description(const std::vector<Exchange>& exchanges) {
  // All exchanges go into one file, so the checker runs once per call and reports on them
  // together.
  boost::json::array all;
  for (const auto& exchange : exchanges) all.push_back(to_json(exchange));
  // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/velora-contract-XXXXXX";
  if (::mkdtemp(directory) == nullptr) return ::testing::AssertionFailure() << "mkdtemp failed";
  const std::string file = std::string(directory) + "/exchanges.json";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the checker opens it.
  std::ofstream(file) << boost::json::serialize(all);
  Command checker;
  checker.program = CONTRACT_PYTHON;
  checker.argv = {CONTRACT_PYTHON, CHECKER, DESCRIPTION, file};
  checker.stdin_mode = Stdio::Null;
  Result<CapturedOutput> run = run_and_capture(std::move(checker));
  // Removed before the result is looked at, so that every return below leaves nothing behind in
  // /tmp.
  std::filesystem::remove_all(directory);
  if (!run)
    return ::testing::AssertionFailure() << "cannot run the checker: " << run.error().message();
  const std::string report = run->out + run->err;
  // The exit code means something only after a normal exit, so a checker killed by a signal counts
  // as a failure.
  if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) {
    return ::testing::AssertionSuccess() << report;
  }
  return ::testing::AssertionFailure() << report;
}

// No body and an empty body are different values here: nullopt is the default, while "start with
// an empty body" passes an empty string.
HttpRequest request(std::string method, std::string target, std::vector<std::string> headers = {},
                    std::optional<std::string> body = std::nullopt) {
  HttpRequest built;
  built.method = std::move(method);
  built.target = std::move(target);
  built.headers = std::move(headers);
  built.body = std::move(body);
  return built;
}
// Adds its own Content-Type after the given headers. Cases that need another type call request
// directly, or they would carry two.
HttpRequest json_post(std::string target, std::string body, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return request("POST", std::move(target), std::move(headers), std::move(body));
}

// The values are pasted in without JSON escaping, so they must not contain quotes, backslashes or
// control characters.
std::string start_body(const std::string& address, const std::string& session) {
  return "{\"address\":\"" + address + "\",\"sessionId\":\"" + session + "\"}";
}

// One case of the README: the request, the status it gets and, for the
// ping route, whether the reply carries the protocol header.
struct Row {
  // Goes into the trace of a failure and into the recorded exchange, so it should tell the case
  // apart from the others.
  std::string what;
  HttpRequest request;
  long status;
  // Looked at only for targets that start with "/ping"; for other routes the value has no effect.
  bool protocol_header = false;
  // curl sends Host over HTTP/2 as :authority, which the guard never reads.
  bool http1_only = false;
};

// The test helper is pinned to the Core double.
std::string pinned_digest() { return PINNED_CORE_SHA256; }

// Gives an empty string when the body is not JSON, is not an object, or has no string under
// "code". A comparison then fails with a readable message instead of an exception.
std::string code_of(const std::string& body) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(body, error);
  const boost::json::object* object = error ? nullptr : parsed.if_object();
  const boost::json::value* code = object ? object->if_contains("code") : nullptr;
  return code && code->is_string() ? std::string(code->as_string()) : std::string();
}

// Collects the replies of one test and leaves the verdict on them to fit_description, which the
// test calls at its end. Googletest builds a new fixture for each test, so no exchanges carry
// over.
class Contract : public Supervision {
 protected:
  // The options are passed on at construction, so a derived fixture can choose another sandbox
  // setup, as ContractWithoutCore does.
  explicit Contract(SandboxOptions options = {}) : Supervision(std::move(options)) {}

  // Sends the row, checks the status it is known for, and keeps the reply.
  void send(const Row& row, HttpVersion version) {
    SCOPED_TRACE(row.what + " over " + protocol_name(version));
    // A copy, because the version is set on it while the same row may be sent again over the other
    // protocol.
    HttpRequest sent = row.request;
    sent.version = version;
    HttpResult result = sandbox.http(sent);
    // A fatal assertion returns from send only. The exchange is then not recorded, but the test
    // goes on with its next row.
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.status, row.status) << result.body;
    if (row.request.target.starts_with("/ping")) {
      // Checked in both directions: a ping refused with 403 or 405 must lack the header just as a
      // 200, 400 or 409 from the ping route must have it.
      EXPECT_EQ(result.header("x-zorv-helper-protocol").has_value(), row.protocol_header);
    }
    exchanges.push_back({row.what, protocol_name(version), sent.method, sent.target, result.status,
                         result.headers, result.body});
  }
  void send_both(const Row& row) {
    send(row, HttpVersion::Http1);
    if (!row.http1_only) send(row, HttpVersion::Http2);
  }
  void send_raw(const std::string& what, const std::string& target, const std::string& bytes,
                long status, bool shutdown_write = false) {
    SCOPED_TRACE(what);
    RawRequest raw;
    raw.bytes = bytes;
    raw.shutdown_write = shutdown_write;
    // Ends the wait as soon as one whole response has arrived, so the case does not depend on the
    // server closing the connection.
    raw.complete = [](std::string_view received) {
      return parse_response(std::string(received)).has_value();
    };
    RawResult result = sandbox.raw(raw);
    ASSERT_TRUE(result.ok()) << result.error;
    auto parsed = parse_response(result.received);
    // Parsed again from the final bytes, because the exchange may have ended without a complete
    // reply.
    ASSERT_TRUE(parsed) << "no complete reply: " << result.received;
    EXPECT_EQ(parsed->status, status) << parsed->body;
    parsed->what = what;
    parsed->protocol = "HTTP/1.1 raw";
    parsed->method = bytes.substr(0, bytes.find(' '));
    // Given by the caller rather than cut from the bytes, since an absolute-form request line
    // holds a full URL and the description knows only the path.
    parsed->target = target;
    exchanges.push_back(std::move(*parsed));
  }

  // In sending order. Each test must pass it to fit_description, or its replies are checked for
  // their status alone.
  std::vector<Exchange> exchanges;
};

TEST_F(Contract, RefusalsPingAndLogsFitTheDescription) {
  const std::string digest = pinned_digest();
  // The values after the status are protocol_header and then http1_only. The Host rows need the
  // fourth value, so they spell out the third as well, even where it is false.
  const Row rows[] = {
      {"ping, digest matches", request("GET", "/ping?coreSha256=" + digest), 200, true},
      {"ping with one trailing slash", request("GET", "/ping/?coreSha256=" + digest), 200, true},
      {"ping, digest differs", request("GET", "/ping?coreSha256=" + std::string(64, '0')), 409,
       true},
      {"ping, digest in upper case", request("GET", "/ping?coreSha256=" + std::string(64, 'A')),
       409, true},
      {"ping, key without =", request("GET", "/ping?coreSha256"), 409, true},
      {"ping without query", request("GET", "/ping"), 400, true},
      {"ping, key repeated", request("GET", "/ping?coreSha256=a&coreSha256=a"), 400, true},
      {"ping, another key", request("GET", "/ping?coreSha256=" + digest + "&x=1"), 400, true},
      {"ping with a body, which is ignored",
       request("GET", "/ping?coreSha256=" + digest, {}, "{\"coreSha256\":\"x\"}"), 200, true},
      {"logs", request("GET", "/logs"), 200},
      {"logs with a body, which is ignored", request("GET", "/logs", {}, "ignored"), 200},
      {"logs, query ignored", request("GET", "/logs?x=1"), 200},
      {"logs, local Host with port", request("GET", "/logs", {"Host: LOCALHOST:8080"}), 200, false,
       true},
      {"logs, user information in Host", request("GET", "/logs", {"Host: me@VeloraHelperService"}),
       200, false, true},
      {"no route", request("GET", "/unknown"), 404},
      {"no route, case matters", request("GET", "/PING"), 404},
      {"no route, another method", request("DELETE", "/nothing"), 404},
      {"wrong method on ping", request("POST", "/ping?coreSha256=" + digest), 405},
      {"wrong method on start", request("GET", "/start"), 405},
      {"wrong method on stop", request("PUT", "/stop"), 405},
      {"HEAD on logs", request("HEAD", "/logs"), 405},
      {"browser origin", request("GET", "/logs", {"Origin: null"}), 403},
      {"browser origin on ping", request("GET", "/ping?coreSha256=" + digest, {"Origin: x"}), 403},
      {"browser origin on no route", request("GET", "/unknown", {"Origin: x"}), 403},
      {"non-local Host", request("GET", "/logs", {"Host: example.test"}), 403, false, true},
      {"Host with a path", request("GET", "/ping?coreSha256=" + digest, {"Host: localhost/x"}), 403,
       false, true},
      {"Host with a tab inside", request("GET", "/logs", {"Host: local\thost"}), 403, false, true},
      {"Host outside visible ASCII",
       request("GET", "/ping?coreSha256=" + digest, {"Host: local\xC3\xA9"}), 400, false, true},
      {"Origin outside visible ASCII", request("GET", "/logs", {"Origin: \xC3\xA9"}), 400},
      {"stop body over the limit", json_post("/stop", std::string(4097, ' ')), 413},
      {"start body over the limit", json_post("/start", std::string(5000, ' ')), 413},
      {"stop without its key", json_post("/stop", "{}"), 400},
      {"start with one more key",
       json_post("/start", "{\"address\":\"a\",\"sessionId\":\"b\",\"c\":\"d\"}"), 400},
      {"start with trailing data", json_post("/start", "[\"a\",\"b\"] x"), 400},
      {"start with an empty body", json_post("/start", ""), 400},
      {"stop with a number", json_post("/stop", "[1]"), 400},
      {"start, wrong content type", request("POST", "/start", {"Content-Type: text/plain"}, "{}"),
       500},
      {"stop, wrong content type", request("POST", "/stop", {"Content-Type: text/json"}, "{}"),
       500},
  };
  for (const Row& row : rows) send_both(row);

  // A header name with a colon and nothing after it makes curl leave that header out. Without this
  // the request would carry a length beside the chunked coding.
  HttpRequest chunked = json_post("/stop", "[\"" + std::string(SESSION) + "\"]",
                                  {"Content-Length:", "Transfer-Encoding: chunked"});
  // Over HTTP/1.1 only, because HTTP/2 has no chunked transfer coding.
  send({"stop with a chunked body", chunked, 411}, HttpVersion::Http1);
  HttpRequest no_length =
      json_post("/stop", "[\"" + std::string(SESSION) + "\"]", {"Content-Length:"});
  // Over HTTP/2 only: there the end of the stream marks the end of the body, so a body without a
  // length can be sent. In HTTP/1.1 such a request would simply have no body.
  send({"stop without Content-Length", no_length, 411}, HttpVersion::Http2);

  EXPECT_TRUE(fit_description(exchanges));
}

// Bytes that only a raw HTTP/1.1 client sends, and what the HTTP layer
// answers before any route.
TEST_F(Contract, HttpLayerRepliesFitTheDescription) {
  // Closes the last header line and adds the blank line, so the strings below leave out the line
  // end of their last field.
  const std::string end = "\r\n\r\n";
  // The URL names example.com while Host is local, and the expected 200 shows that the foreign
  // name in the target does not get the request refused.
  send_raw("absolute-form target", "/logs",
           "GET http://example.com/logs HTTP/1.1\r\nHost: localhost" + end, 200);
  send_raw("obs-fold", "/logs", "GET /logs HTTP/1.1\r\nX-Folded: a\r\n b" + end, 200);
  // The literal is split after \x01 because a hex escape takes all hex digits that follow: "\x01b"
  // would be one byte, 0x1B.
  send_raw("control byte in a header value", "/logs",
           "GET /logs HTTP/1.1\r\nX-Any: a\x01"
           "b" +
               end,
           400);
  send_raw("bad request line", "/logs", "GET /logs HTTP/1.1 extra" + end, 400);
  // Both orders are sent, so a server that simply takes the first or the last Host field would
  // fail one of the two cases.
  send_raw("two Host fields, the local one first", "/logs",
           "GET /logs HTTP/1.1\r\nHost: localhost\r\nHost: example.com" + end, 400);
  send_raw("two Host fields, the local one last", "/logs",
           "GET /logs HTTP/1.1\r\nHost: example.com\r\nHost: localhost" + end, 400);
  // The two body bytes fit the first length, so only the disagreement is left as a reason to
  // refuse.
  send_raw("disagreeing Content-Lengths", "/stop",
           "POST /stop HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3" + end + "[]", 400);
  // The number is beyond the 64-bit range, which ends near 1.8e19.
  send_raw("Content-Length too large to be a number", "/stop",
           "POST /stop HTTP/1.1\r\nContent-Length: 99999999999999999999999" + end, 400);
  send_raw("transfer coding other than chunked", "/stop",
           "POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip" + end, 400);
  // The value alone is 70 * 1024 = 71680 bytes.
  send_raw("head over its limit", "/logs",
           "GET /logs HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + end, 431);
  // The head promises 40 bytes but only 2 follow. The final true closes the sending side, so the
  // server sees the body end instead of waiting for the other 38.
  send_raw(
      "body that ends early", "/stop",
      "POST /stop HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 40" + end + "[\"",
      500, true);

  EXPECT_TRUE(fit_description(exchanges));
}

TEST_F(Contract, StartAndStopRepliesFitTheDescription) {
  const std::string session = SESSION;
  const std::string other = OTHER_SESSION;
  // Two of the three unusable addresses are set up here: a plain file, and a socket of user 1001
  // that has the owner's group, so that the user is what differs. ZorvSocket_9 is never created,
  // which makes it the missing one.
  ASSERT_TRUE(sandbox.write_file("/tmp/ZorvSocket_2.sock", "a file"));
  ASSERT_TRUE(sandbox.listen_socket("/tmp/ZorvSocket_3.sock", 1001, sandbox.owner_gid()));
  const Row refused[] = {
      {"start, address of another form",
       json_post("/start", start_body("/tmp/other.sock", session)), 400},
      {"start, session ID in upper case",
       json_post("/start", start_body(ADDRESS, "0123456789ABCDEF0123456789ABCDEF")), 400},
      {"stop, session ID too short", json_post("/stop", "{\"sessionId\":\"0123\"}"), 400},
      {"start, address is a file",
       json_post("/start", start_body("/tmp/ZorvSocket_2.sock", session)), 400},
      {"start, another user's socket",
       json_post("/start", start_body("/tmp/ZorvSocket_3.sock", session)), 400},
      {"start, address missing", json_post("/start", start_body("/tmp/ZorvSocket_9.sock", session)),
       400},
      {"stop, no Core runs", json_post("/stop", "[\"" + session + "\"]"), 200},
  };
  // Must run before any start succeeds: the last row expects 200 for a stop while no Core runs,
  // and the rows before it are refused without starting one.
  for (const Row& row : refused) send_both(row);

  // The four steps build on each other. The stop answered with 409 leaves the other session's Core
  // running, the next start replaces it, and the last stop ends that one. The second protocol
  // therefore begins with no Core, as the first did.
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    send({"start, object form", json_post("/start", start_body(ADDRESS, other)), 200}, version);
    send({"stop, another session's Core runs",
          json_post("/stop", "{\"sessionId\":\"" + session + "\"}"), 409},
         version);
    send({"start, array form, replacing the running Core",
          json_post("/start", "[\"" + std::string(ADDRESS) + "\",\"" + session + "\"]"), 200},
         version);
    send({"stop, that session's Core", json_post("/stop", "{\"sessionId\":\"" + session + "\"}"),
          200},
         version);
  }

  // A Core that a tracer keeps from ending cannot be stopped, by a stop or
  // by the start that would replace it.
  core_script({"report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  pid_t tracer = trace(pid);
  ASSERT_GT(tracer, 0);
  // A 500 rather than a 409 is expected, so the session asked for must be the one that the running
  // Core was started with.
  send({"stop, the Core does not end", json_post("/stop", "[\"" + session + "\"]"), 500},
       HttpVersion::Http1);
  send({"start, the running Core does not end", json_post("/start", start_body(ADDRESS, other)),
        500},
       HttpVersion::Http2);
  // The tracer has to go before the Core can end. The cases after this one change the Core's file
  // and should not find it still running.
  end_tracer(tracer);
  EXPECT_TRUE(stops_after_its_tracer());

  const std::string double_bytes = read_host_file(CORE_DOUBLE);
  std::string changed = double_bytes;
  // Flips the lowest bit of the middle byte. Size and mode stay as they were, so only the digest
  // can give the change away.
  changed[changed.size() / 2] ^= 1;
  ASSERT_TRUE(sandbox.write_file(CORE_PATH, changed, 0755));
  send_both(
      {"start, Core not the pinned build", json_post("/start", start_body(ADDRESS, session)), 409});
  // The right bytes return but without execute permission. The digest matches again, so the start
  // gets as far as the launch and fails there with 500 instead of 409.
  ASSERT_TRUE(sandbox.write_file(CORE_PATH, double_bytes, 0644));
  send_both({"start, Core not executable", json_post("/start", start_body(ADDRESS, session)), 500});
  // Last of the file cases, since nothing is put back afterwards.
  ASSERT_TRUE(sandbox.remove(CORE_PATH));
  send_both({"start, no Core file", json_post("/start", start_body(ADDRESS, session)), 409});

  for (const auto& exchange : exchanges) {
    // The Core that would not end also gave replies with 500, so the status alone does not pick
    // the launch failure. The word comes from the row's description above; change the two
    // together, or this check no longer applies to any exchange.
    if (exchange.status == 500 && exchange.what.find("executable") != std::string::npos) {
      EXPECT_EQ(code_of(exchange.body), "processLaunchFailed");
    }
  }
  EXPECT_TRUE(fit_description(exchanges));
}

// A function, so that the options are ready to be passed to the base constructor, before the
// fixture's own body runs.
SandboxOptions without_core() {
  SandboxOptions options;
  options.core = CoreKind::None;
  return options;
}

// TEST_F needs a fixture that can be built without arguments, so the different sandbox setup takes
// a class of its own.
class ContractWithoutCore : public Contract {
 protected:
  ContractWithoutCore() : Contract(without_core()) {}
};

TEST_F(ContractWithoutCore, PingWithoutCoreFileFitsTheDescription) {
  // Even the pinned digest gets 409 here, and the reply still carries the protocol header.
  const Row missing{"ping, no Core file", request("GET", "/ping?coreSha256=" + pinned_digest()),
                    409, true};
  send_both(missing);
  for (const auto& exchange : exchanges) {
    // The whole body is compared, so this 409 is plain text and not a JSON object with a code. On
    // Linux, error 2 is ENOENT.
    EXPECT_EQ(exchange.body, "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(fit_description(exchanges));
}

}  // namespace
}  // namespace velora::test
