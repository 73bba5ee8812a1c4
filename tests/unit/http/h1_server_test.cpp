#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "http/codec.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

// Sent behind another request to show whether the server reads on: its reply either follows or
// must not appear.
constexpr std::string_view NEXT = "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n";

// `extra` has to be made of whole field lines, each with its own CRLF, because the blank line that
// ends the head is put straight after it.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
         "\r\n";
}

// The length is taken from `body`, so the announced and sent sizes agree even when the body looks
// like another request. Tests that need a mismatch write the request out by hand.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// "Sun, 06 Nov 1994 08:49:37 GMT": letters, digits and separators in place.
bool looks_like_http_date(std::string_view date) {
  constexpr std::string_view SHAPE = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  // Compared first, so that indexing `date` by the positions of SHAPE stays in range.
  if (date.size() != SHAPE.size()) return false;
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    // The character class functions accept only unsigned char values and EOF; a negative char
    // would be undefined behaviour.
    auto c = static_cast<unsigned char>(date[i]);
    // 'A', 'a' and '0' stand for a class of characters, and the rest must match literally. "GMT"
    // holds none of the three, so it is compared as it is.
    bool fits = SHAPE[i] == 'A'   ? std::isupper(c) != 0
                : SHAPE[i] == 'a' ? std::islower(c) != 0
                : SHAPE[i] == '0' ? std::isdigit(c) != 0
                                  : date[i] == SHAPE[i];
    if (!fits) return false;
  }
  return true;
}

// Keeps the order in which the heads were admitted, refused requests included.
std::vector<std::string> targets(const FakeHandler& handler) {
  std::vector<std::string> seen;
  for (const auto& head : handler.heads()) seen.push_back(head.target);
  return seen;
}

TEST(Http1Server, PersistentConnectionAnswersEachRequestWithExactHead) {
  TestServer server;
  UniqueFd client = server.connect();

  send_all(client.get(), get("/first"));
  auto first = read_responses(client.get(), 1);
  ASSERT_EQ(first.size(), 1u);
  // The date is the one part that varies between runs. With it replaced, the whole head can be
  // compared, including the order and case of its fields.
  EXPECT_EQ(without_date(first[0].head),
            "HTTP/1.1 200 OK\r\n"
            "content-type: text/plain\r\n"
            "content-length: 11\r\n"
            "date: <date>\r\n\r\n");
  EXPECT_EQ(first[0].body, "GET /first ");
  EXPECT_TRUE(looks_like_http_date(*first[0].field("date"))) << *first[0].field("date");

  send_all(client.get(), post("/second", "payload"));
  auto second = read_responses(client.get(), 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, "POST /second payload");
  EXPECT_TRUE(stays_silent(client.get(), 50ms)) << "the connection stays open";
}

TEST(Http1Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  UniqueFd client = server.connect();
  // All four go out in one write, so the server holds the later requests while it is still busy
  // with the earlier ones.
  send_all(client.get(), get("/one") + post("/two", "2") + get("/slow") + get("/four"));

  // Only /slow parks, so a count of one means that the server has got past the first two. Without
  // the wait, `take_parked` could come back empty and `parked->done` would dereference nothing.
  ASSERT_TRUE(server.handler().wait_parked(1));
  auto parked = server.handler().take_parked();
  // Answered from this thread, not a worker, while /four waits behind it.
  parked->done(FakeHandler::served(parked->head, "late"));

  auto responses = read_responses(client.get(), 4);
  ASSERT_EQ(responses.size(), 4u);
  EXPECT_EQ(responses[0].body, "GET /one ");
  EXPECT_EQ(responses[1].body, "POST /two 2");
  EXPECT_EQ(responses[2].body, "GET /slow late");
  EXPECT_EQ(responses[3].body, "GET /four ");
}

// A peer that pipelines and does not read: requests are taken while the
// unsent replies stay under the bound, then wait until the peer has read.
TEST(Http1Server, PipelinedRequestsWaitWhileTheirRepliesAreUnread) {
  TestServer server;
  UniqueFd client = server.connect();
  constexpr std::size_t REQUESTS = 40;  // 10 MiB of replies
  std::string requests;
  for (std::size_t i = 0; i < REQUESTS; ++i) requests += get("/large");
  send_all(client.get(), requests);

  // `serve` records a body for each request it gets, so this counts the replies produced, though
  // none has been read yet.
  auto served = [&] { return server.handler().bodies().size(); };
  ASSERT_TRUE(eventually([&] { return served() >= 4; }));
  // 1 MiB unsent, what the socket holds, and the one reply that passes it.
  constexpr std::size_t AT_MOST = OUTPUT_BOUND / FakeHandler::LARGE_BODY + 4;
  // With a bound of 1 MiB and replies of 256 KiB, the limit is 4 + 4 = 8 of the 40 requests. The
  // check watches for 300 ms that no ninth is served.
  EXPECT_FALSE(eventually([&] { return served() > AT_MOST; }, 300ms)) << served();

  auto responses = read_responses(client.get(), REQUESTS, 20s);
  ASSERT_EQ(responses.size(), REQUESTS) << "reading resumes as the peer reads";
  for (const auto& response : responses) EXPECT_EQ(response.body.size(), FakeHandler::LARGE_BODY);
}

TEST(Http1Server, RequestsShorterThanThePrefaceAreAnswered) {
  // None of these is 24 bytes long, and nothing waits for more.
  const std::vector<std::string> requests = {
      "GET / HTTP/1.1\r\n\r\n",
      "PRI / HTTP/1.1\r\n\r\n",  // starts like the HTTP/2 preface
      "GET /\r\n\r\n",           // not HTTP/1.1 at all: a 400, not a hang
  };
  // A new server and connection each time, as a request that ends its connection must not affect
  // the one after it.
  for (const auto& request : requests) {
    TestServer server;
    UniqueFd client = server.connect();
    send_all(client.get(), request);
    auto responses = read_responses(client.get(), 1);
    ASSERT_EQ(responses.size(), 1u) << request;
    // Which status comes back is left open; what counts is that a reply arrives at all.
    EXPECT_NE(responses[0].status, 0u) << request;
  }
}

TEST(Http1Server, RequestSentByteByByteIsAnswered) {
  TestServer server;
  UniqueFd client = server.connect();
  // Each byte is a send of its own, so the server has to keep a partial request across reads,
  // starting with a first read that may hold just "G".
  for (char byte : get("/bytes")) send_all(client.get(), std::string_view(&byte, 1));
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /bytes ");
}

// `then_next` is off where the head is over the limit or where the request announces a body it
// does not send. In the second case the bytes of NEXT would simply be taken as that body.
struct ClosingCase {
  const char* name;
  std::string request;
  unsigned status;
  std::vector<std::string> admitted;  // targets the handler saw
  bool then_next = true;              // a second request follows at once
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

class Http1Closing : public testing::TestWithParam<ClosingCase> {};

// Each request ends its connection after the reply; a request sent behind it
// is never read.
TEST_P(Http1Closing, RepliesThenCloses) {
  const ClosingCase& c = GetParam();
  TestServer server;
  UniqueFd client = server.connect();
  // NEXT travels in the same write, so it can already be waiting at the server when the first
  // reply closes the connection.
  send_all(client.get(), c.then_next ? c.request + std::string(NEXT) : c.request);
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, c.status);
  EXPECT_EQ(responses[0].field("connection"), "close");
  EXPECT_TRUE(closes_without_more(client.get()));
  // "/next" must be missing here. An empty list means that the request was refused before it
  // reached `admit`.
  EXPECT_EQ(targets(server.handler()), c.admitted);
}

// This one field is enough to pass the limit on the head, while the 40 KiB head of /padded further
// down is accepted.
const std::string BIG_FIELD(70 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Closing,
    testing::Values(
        ClosingCase{"ConnectionClose", get("/a", "Connection: close\r\n"), 200, {"/a"}},
        ClosingCase{"Http10WithoutKeepAlive", "GET /a HTTP/1.0\r\n\r\n", 200, {"/a"}},
        ClosingCase{"RefusedOrigin", get("/a", "Origin: http://example.test\r\n"), 403, {"/a"}},
        ClosingCase{"TooLarge", post("/a", std::string(5000, 'x')), 413, {"/a"}},
        ClosingCase{"Garbage", "hello there\r\n\r\n", 400, {}},
        ClosingCase{"DisagreeingContentLengths",
                    "POST /a HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
                    400,
                    {}},
        ClosingCase{
            "MalformedContentLength", "POST /a HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", 400, {}},
        ClosingCase{"ContentLengthThenChunked",
                    "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n0\r\n\r\n",
                    400,
                    {}},
        ClosingCase{"TransferCodingThenContentLength",
                    "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
                    400,
                    {}},
        ClosingCase{"TransferCodingNotChunked",
                    "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                    400,
                    {}},
        // Refused for want of a length; its chunked body is never parsed.
        ClosingCase{"ChunkedBodyLeftUnread",
                    "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "16\r\nGET /evil HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
                    411,
                    {"/a"}},
        ClosingCase{"ChunkedBodyOfServedRequest",
                    "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                    200,
                    {"/a"}},
        ClosingCase{"UnreadBodyAboveDrainLimit",
                    "POST /missing HTTP/1.1\r\nContent-Length: 100000\r\n\r\n",
                    404,
                    {"/missing"},
                    false},
        // Its client may hold the body back after a final reply.
        ClosingCase{"RefusedExpectContinue",
                    "POST /missing HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
                    404,
                    {"/missing"},
                    false},
        // Beast refuses control bytes in any field value before the head is
        // complete, so these never reach the handler's own header check.
        ClosingCase{"ControlByteInOrigin",
                    get("/a",
                        "Origin: a\x01"
                        "b\r\n"),
                    400,
                    {}},
        ClosingCase{"DeleteByteInHost", "GET /a HTTP/1.1\r\nHost: a\x7f\r\n\r\n", 400, {}},
        // Two Host fields never reach the handler, whichever comes first.
        ClosingCase{"TwoHostsLocalFirst",
                    "GET /a HTTP/1.1\r\nHost: localhost\r\nHost: example.test\r\n\r\n",
                    400,
                    {}},
        ClosingCase{"TwoHostsLocalLast",
                    "GET /a HTTP/1.1\r\nHost: example.test\r\nhost: localhost\r\n\r\n",
                    400,
                    {}},
        ClosingCase{"TwoEqualHosts",
                    "GET /a HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n",
                    400,
                    {}},
        ClosingCase{
            "EmptyHostThenHost", "GET /a HTTP/1.0\r\nHost:\r\nHost: localhost\r\n\r\n", 400, {}},
        ClosingCase{"HeadTooLarge", get("/a", "X-Big: " + BIG_FIELD + "\r\n"), 431, {}, false},
        // The limit is on the whole head, not on each of its parts.
        ClosingCase{"HeadTooLargeInTotal",
                    get("/" + std::string(40 * 1024, 'p'),
                        "X-Big: " + std::string(40 * 1024, 'f') + "\r\n"),
                    431,
                    {},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The layer's own refusals are the handler's replies, sent with the close.
TEST(Http1Server, LayerRefusalsAreTheHandlersReplies) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"NotHttp", "hello there\r\n\r\n", "layer: malformed"},
      {"TransferCodingNotChunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "layer: malformed"},
      {"HeadTooLarge", get("/a", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"),
       "layer: head too large"},
      // Beast does not say which field held the byte: any field is refused so.
      {"ControlByteInHost", "GET /a HTTP/1.1\r\nHost: local\x01host\r\n\r\n",
       "layer: bad header value"},
      {"DeleteByteInOrigin", get("/a", "Origin: a\x7f\r\n"), "layer: bad header value"},
      {"BareLineFeedInOrigin", get("/a", "Origin: a\nb\r\n"), "layer: bad header value"},
      {"ControlByteInAnotherField", get("/a", "X-Other: \x1f\r\n"), "layer: bad header value"},
      {"RepeatedHost", "GET /a HTTP/1.1\r\nHost: localhost\r\nHost: localhost:1\r\n\r\n",
       "layer: bad header value"},
  };
  for (const Case& c : cases) {
    TestServer server;
    UniqueFd client = server.connect();
    send_all(client.get(), c.request);
    auto responses = read_responses(client.get(), 1);
    ASSERT_EQ(responses.size(), 1u) << c.name;
    unsigned status = c.body == "layer: head too large" ? 431 : 400;
    std::string reason = status == 431 ? "Request Header Fields Too Large" : "Bad Request";
    EXPECT_EQ(without_date(responses[0].head),
              "HTTP/1.1 " + std::to_string(status) + " " + reason +
                  "\r\n"
                  "content-type: text/plain\r\n"
                  "content-length: " +
                  std::to_string(c.body.size()) +
                  "\r\n"
                  "date: <date>\r\n"
                  "connection: close\r\n\r\n")
        << c.name;
    EXPECT_EQ(responses[0].body, c.body) << c.name;
    EXPECT_TRUE(closes_without_more(client.get())) << c.name;
    EXPECT_TRUE(server.handler().heads().empty()) << c.name;
  }
}

// `body` shows how the first request was answered, while the second reply is the same in each
// case.
struct KeepingCase {
  const char* name;
  std::string request;
  std::string body;  // of the first reply
};

void PrintTo(const KeepingCase& c, std::ostream* out) { *out << c.name; }

class Http1Keeping : public testing::TestWithParam<KeepingCase> {};

// A body the handler did not read is drained: its bytes (here shaped like a
// request) are never taken for the next request, and the connection stays.
TEST_P(Http1Keeping, DrainsTheUnreadBodyAndGoesOn) {
  const KeepingCase& c = GetParam();
  TestServer server;
  UniqueFd client = server.connect();
  // Both requests are in one write. If the server drained one byte too many or too few, NEXT would
  // no longer parse as the request it is.
  send_all(client.get(), c.request + std::string(NEXT));
  auto responses = read_responses(client.get(), 2);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].body, c.body);
  EXPECT_EQ(responses[1].body, "GET /next ");
  // HTTP/1.1 connections persist by default, so staying open needs no connection field.
  EXPECT_FALSE(responses[0].field("connection"));
  for (const auto& target : targets(server.handler())) EXPECT_NE(target, "/evil");
}

// Exactly 22 bytes long. The BodyOfGet case below writes that number out in its Content-Length, so
// the two have to change together.
const std::string EVIL = "GET /evil HTTP/1.1\r\n\r\n";

// RefusedPost is answered from its head alone, which leaves all 22 bytes to drain. BodyOfGet is
// admitted with a body of 0 bytes and leaves as many. LongerThanAdmitted announces 26 bytes, of
// which the handler gets 4 and 22 are drained. ShorterThanAdmitted has 2 bytes where 4 are wanted:
// the body read fails, but the message ended where it said it would, so the next request can still
// be found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Http1Keeping,
    testing::Values(KeepingCase{"RefusedPost", post("/missing", EVIL), "not found"},
                    KeepingCase{"BodyOfGet", get("/a", "Content-Length: 22\r\n") + EVIL, "GET /a "},
                    KeepingCase{"LongerThanAdmitted", post("/fixed", "abcd" + EVIL),
                                "POST /fixed abcd"},
                    KeepingCase{"ShorterThanAdmitted", post("/fixed", "ab"), "body read failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Http1Server, HeadReplyCarriesNoBody) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), "HEAD /a HTTP/1.1\r\n\r\n");
  // The reply announces 8 bytes that do not follow, so a reader going by content-length alone
  // would wait for them in vain.
  auto head = read_responses(client.get(), 1, 5s, true);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].field("content-length"), "8");  // "HEAD /a "
  // Had the body been sent, it would now be read as the next response.
  send_all(client.get(), std::string(NEXT));
  auto next = read_responses(client.get(), 1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].body, "GET /next ");
}

TEST(Http1Server, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  TestServer server;
  UniqueFd client = server.connect();
  // Only the head is sent at first. A server that waited for the five body bytes without replying
  // would fail the next read.
  send_all(client.get(), "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = read_responses(client.get(), 1);
  ASSERT_EQ(interim.size(), 1u);
  // The interim reply is a bare status line without fields, and it does not count as the answer:
  // the final one comes after the body.
  EXPECT_EQ(interim[0].head, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(client.get(), "hello");
  auto final_reply = read_responses(client.get(), 1);
  ASSERT_EQ(final_reply.size(), 1u);
  EXPECT_EQ(final_reply[0].body, "POST /a hello");
}

TEST(Http1Server, Http10KeepAliveIsAnswered) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  // HTTP/1.0 closes by default, so here the server has to state that it keeps the connection; the
  // Http10WithoutKeepAlive case shows the default.
  EXPECT_EQ(responses[0].field("connection"), "keep-alive");
  send_all(client.get(), std::string(NEXT));
  EXPECT_EQ(read_responses(client.get(), 1).size(), 1u);
}

TEST(Http1Server, UpgradeToH2cIsIgnored) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), get("/a",
                             "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                             "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"));
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  // An accepted upgrade would answer 101 first; 200 shows that the request was served as ordinary
  // HTTP/1.1.
  EXPECT_EQ(responses[0].status, 200u);
  EXPECT_FALSE(responses[0].field("upgrade"));
}

TEST(Http1Server, HeadCarriesTheFieldsTheHandlerNeeds) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(),
           "POST /a?x=1&y=%20 HTTP/1.1\r\n"
           "HOST: first:80\r\n"
           "Content-Length: 3\r\ncontent-length: 3\r\n"
           "Content-Type: application/json\r\nContent-Type: text/plain\r\n\r\nabc");
  ASSERT_EQ(read_responses(client.get(), 1).size(), 1u);
  auto heads = server.handler().heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "POST");
  EXPECT_EQ(heads[0].target, "/a?x=1&y=%20");
  EXPECT_EQ(heads[0].host, "first:80");
  EXPECT_FALSE(heads[0].origin);
  EXPECT_EQ(heads[0].content_lengths, (std::vector<std::string>{"3", "3"}));
  EXPECT_EQ(heads[0].content_type, "application/json");
  EXPECT_EQ(server.handler().bodies(), std::vector<std::string>{"abc"});
}

TEST(Http1Server, HostAndOriginReachTheHandlerAsRawBytes) {
  TestServer server;
  UniqueFd client = server.connect();
  // Bytes from 0x80 up pass the layer, unlike control bytes and 0x7f, so here it is the handler's
  // own check that refuses them.
  send_all(client.get(), "GET /a HTTP/1.1\r\nHost: caf\xc3\xa9\r\nOrigin: \x80\r\n\r\n");
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "invalid request header");
  auto heads = server.handler().heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].host, "caf\xc3\xa9");
  EXPECT_EQ(heads[0].origin, "\x80");
}

TEST(Http1Server, UnknownMethodIsTheHandlersToRefuse) {
  TestServer server;
  UniqueFd client = server.connect();
  // It has no Content-Length, and FakeHandler asks for one only on POST, so the request is
  // admitted with an empty body and served.
  send_all(client.get(), "BREW /pot HTTP/1.1\r\n\r\n");
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "BREW /pot ");
}

TEST(Http1Server, BodyCutShortByTheClientGetsTheBodyFailureReply) {
  TestServer server;
  UniqueFd client = server.connect();
  // Three of the ten announced bytes are sent. Shutting down only the write side then ends the
  // server's input, while the client can still read the reply.
  send_all(client.get(), "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(client.get(), SHUT_WR);
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "body read failed");
  EXPECT_TRUE(closes_without_more(client.get()));
  // The failed read takes the place of `serve`, so the three bytes that did arrive are recorded
  // nowhere.
  EXPECT_TRUE(server.handler().bodies().empty());
}

TEST(Http1Server, HalfClosedClientStillGetsItsReply) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), get("/slow"));
  ::shutdown(client.get(), SHUT_WR);
  // By now the client has finished sending. The server must not take that end of input for a
  // client that is gone, since the reply is still to come.
  ASSERT_TRUE(server.handler().wait_parked(1));
  auto parked = server.handler().take_parked();
  parked->done(FakeHandler::served(parked->head, ""));
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /slow ");
  EXPECT_TRUE(closes_without_more(client.get()));
}

TEST(Http1Server, SlowHandlerAnswersFromAnotherThread) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), get("/slow"));
  ASSERT_TRUE(server.handler().wait_parked(1));
  // Guards against an early reply: the request is parked, and nothing may be written until `done`
  // is called.
  EXPECT_TRUE(stays_silent(client.get(), 50ms)) << "no reply before the handler's";

  auto parked = server.handler().take_parked();
  // The lambda holds `parked` by reference, so the thread is joined before that variable goes
  // away. Joining does not mean that the client has the reply yet; the read below waits for it.
  std::thread pool_thread([&] { parked->done(FakeHandler::served(parked->head, "done")); });
  pool_thread.join();
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /slow done");

  // A reply given from another thread must leave the connection ready for a further request.
  send_all(client.get(), std::string(NEXT));
  EXPECT_EQ(read_responses(client.get(), 1).size(), 1u);
}

// Bytes that come while the handler has the request, when nothing is read,
// are read once the reply is out; and a request larger than one read of the
// connection (a 40 KiB head, sent in one go) arrives whole.
TEST(Http1Server, BytesThatComeWhileReadingPausesAreReadLater) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), get("/slow"));
  // Waiting here makes sure that the next bytes are sent while the request is with the handler,
  // which is the state under test.
  ASSERT_TRUE(server.handler().wait_parked(1));
  const std::string padded = get("/padded", "X-Pad: " + std::string(40 * 1024, 'p') + "\r\n");
  send_all(client.get(), padded + std::string(NEXT));
  EXPECT_TRUE(stays_silent(client.get(), 50ms)) << "no reply before the handler's";

  auto parked = server.handler().take_parked();
  std::thread pool_thread([&] { parked->done(FakeHandler::served(parked->head, "done")); });
  pool_thread.join();
  auto responses = read_responses(client.get(), 3);
  // Three replies in the order of sending show that neither the large head nor the request behind
  // it was lost or cut during the pause.
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].body, "GET /slow done");
  EXPECT_EQ(responses[1].body, "GET /padded ");
  EXPECT_EQ(responses[2].body, "GET /next ");

  // Sent in one write while the connection is idle: more than one read's worth.
  send_all(client.get(), padded + padded);
  EXPECT_EQ(read_responses(client.get(), 2).size(), 2u);
}

TEST(Http1Server, ClientGoneBeforeTheReplyEndsOnlyItsConnection) {
  TestServer server;
  UniqueFd gone = server.connect();
  send_all(gone.get(), get("/slow"));
  ASSERT_TRUE(server.handler().wait_parked(1));
  // Closes the client's end while its request is parked, so `done` is called for a connection
  // whose peer has already left.
  gone.reset();

  auto parked = server.handler().take_parked();
  std::thread pool_thread([&] { parked->done(FakeHandler::served(parked->head, "")); });
  pool_thread.join();

  // A second client shows that the failed delivery did not take the server down with it.
  UniqueFd other = server.connect();
  send_all(other.get(), get("/other"));
  EXPECT_EQ(read_responses(other.get(), 1).size(), 1u);
  // Closed before the shutdown, so that only the abandoned connection could still hold up the
  // drain.
  other.reset();
  // The abandoned connection has ended: nothing is left to drain.
  server.shutdown();
  EXPECT_TRUE(server.wait_drained());
}

}  // namespace
}  // namespace velora::http::test
