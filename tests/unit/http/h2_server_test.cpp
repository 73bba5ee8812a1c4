#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "h2_client.hpp"
#include "http/codec.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

using Fields = H2Client::Fields;

// Returns the first field with exactly this name. Case matters, so finding a lower-case name also
// shows that the server sent it in lower case; nullopt tells a missing field from an empty one.
std::optional<std::string> field(const H2Client::Stream& stream, std::string_view name) {
  for (const auto& [n, v] : stream.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(Http2Server, AdvertisesItsSettingsAndConnectionWindow) {
  TestServer server;
  H2Client client(server.connect());
  ASSERT_TRUE(client.run_until(
      [&] { return client.settings_received() && client.connection_send_window() > 65'535; }));
  EXPECT_EQ(client.connection_send_window(), 1'048'576);
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1'048'576u);
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_FRAME_SIZE), 16'384u);
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65'536u);
  EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 128u);
}

TEST(Http2Server, ReusesOneConnectionForRequestAfterRequest) {
  TestServer server;
  H2Client client(server.connect());
  for (std::string path : {"/one", "/two", "/three"}) {
    auto id = client.submit(H2Client::request("GET", path));
    ASSERT_TRUE(client.run_until_closed(id)) << path;
    EXPECT_EQ(client.stream(id).status, 200u);
    // The fake reply is method, target and request body joined by spaces, so a GET without a body
    // ends in a space.
    EXPECT_EQ(client.stream(id).body, "GET " + path + " ");
  }
  auto id = client.submit(H2Client::request("POST", "/echo", {{"content-length", "5"}}), "hello");
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_EQ(client.stream(id).body, "POST /echo hello");
  // The flag is set only when a read finds the end of the connection, so this says that none was
  // met while the four requests ran.
  EXPECT_FALSE(client.connection_closed());
}

TEST(Http2Server, ReplyHeadersAreLowerCaseWithoutConnectionFields) {
  TestServer server;
  H2Client client(server.connect());
  // The 403 asks HTTP/1.1 to close; over HTTP/2 the field is dropped and the
  // connection stays.
  auto refused = client.submit(H2Client::request("GET", "/a", {{"origin", "http://example.test"}}));
  ASSERT_TRUE(client.run_until_closed(refused));
  const auto& stream = client.stream(refused);
  EXPECT_EQ(stream.status, 403u);
  // The client keeps :status apart from the headers, so the three are content-type, content-length
  // and date.
  EXPECT_EQ(stream.headers.size(), 3u);
  EXPECT_EQ(field(stream, "content-type"), "text/plain");
  // The length of "forbidden".
  EXPECT_EQ(field(stream, "content-length"), "9");
  EXPECT_TRUE(field(stream, "date"));
  EXPECT_FALSE(field(stream, "connection"));

  // A second request on the same session shows that the connection really outlived the 403.
  auto next = client.submit(H2Client::request("GET", "/next"));
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.stream(next).status, 200u);
}

TEST(Http2Server, HeadReplyAnnouncesItsLengthWithoutABody) {
  TestServer server;
  H2Client client(server.connect());
  auto id = client.submit(H2Client::request("HEAD", "/a"));
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_EQ(client.stream(id).status, 200u);
  // The length the body would have had: "HEAD /a " is 8 bytes, one more than "GET /a ".
  EXPECT_EQ(field(client.stream(id), "content-length"), "8");
  EXPECT_EQ(client.stream(id).body, "");
}

TEST(Http2Server, HeadCarriesTheFieldsTheHandlerNeeds) {
  TestServer server;
  H2Client client(server.connect());
  // Built by hand rather than with request(), which would set :authority to localhost. The
  // authority here differs, so a server that copied it into host would be noticed.
  auto id = client.submit({{":method", "POST"},
                           {":scheme", "http"},
                           {":path", "/a?x=1"},
                           {":authority", "authority.test"},
                           {"content-type", "application/json"},
                           {"content-type", "text/plain"},
                           {"content-length", "3"}},
                          "abc");
  ASSERT_TRUE(client.run_until_closed(id));
  auto heads = server.handler().heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].method, "POST");
  EXPECT_EQ(heads[0].target, "/a?x=1");
  EXPECT_FALSE(heads[0].host) << ":authority is never taken for Host";
  EXPECT_FALSE(heads[0].origin);
  EXPECT_EQ(heads[0].content_lengths, std::vector<std::string>{"3"});
  // Of the two content-type fields sent, the first one is kept.
  EXPECT_EQ(heads[0].content_type, "application/json");
  EXPECT_EQ(server.handler().bodies(), std::vector<std::string>{"abc"});
}

TEST(Http2Server, HostThatNghttp2RejectsStillReachesTheHandler) {
  TestServer server;
  H2Client client(server.connect());
  auto id = client.submit(H2Client::request("GET", "/a", {{"host", "localhost/x"}}));
  ASSERT_TRUE(client.run_until_closed(id));
  auto heads = server.handler().heads();
  ASSERT_EQ(heads.size(), 1u);
  // Only the head is compared. What the handler answers to such a host is left to the
  // parameterized cases below.
  EXPECT_EQ(heads[0].host, "localhost/x");
}

// One request and its expected outcome. Without a body the header block itself ends the stream,
// while a body, even an empty one, follows in DATA frames. The reply is not compared when status
// is 0.
struct StreamCase {
  const char* name;
  Fields fields;
  std::optional<std::string> body;
  unsigned status;  // 0: the stream is reset with PROTOCOL_ERROR
  std::string reply;
};

// googletest finds this by argument-dependent lookup; otherwise a failure would print the struct
// as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class Http2Stream : public testing::TestWithParam<StreamCase> {};

// Where nghttp2's own checks of a request decide, and where the handler does.
TEST_P(Http2Stream, IsAnsweredOrReset) {
  const StreamCase& c = GetParam();
  TestServer server;
  H2Client client(server.connect());
  auto id = client.submit(c.fields, c.body);
  ASSERT_TRUE(client.run_until_closed(id));
  const auto& stream = client.stream(id);
  if (c.status == 0) {
    // True only if the server sent RST_STREAM, so a stream that closed in the usual way without a
    // reply does not pass.
    EXPECT_TRUE(stream.reset);
    EXPECT_EQ(stream.error_code, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  } else {
    // An early error reply must also end its stream normally: in MoreDataThanAdmitted the 400 has
    // to arrive without a reset after it.
    EXPECT_FALSE(stream.reset);
    EXPECT_EQ(stream.status, c.status);
    EXPECT_EQ(stream.body, c.reply);
  }
  // A reset stream leaves the connection usable.
  auto next = client.submit(H2Client::request("GET", "/next"));
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.stream(next).status, 200u);
}

// Drops every field with this name. The list is taken by value, so the caller's own is untouched.
Fields without(Fields fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2Stream,
    testing::Values(
        // Host and Origin reach the handler's check whatever nghttp2 thinks of them.
        StreamCase{"NonAsciiHost", H2Client::request("GET", "/a", {{"host", "caf\xc3\xa9"}}),
                   std::nullopt, 400, "invalid request header"},
        StreamCase{"ControlByteInOrigin",
                   H2Client::request("GET", "/a",
                                     {{"origin",
                                       "a\x01"
                                       "b"}}),
                   std::nullopt, 400, "invalid request header"},
        StreamCase{"NonAsciiOrigin", H2Client::request("GET", "/a", {{"origin", "\x80"}}),
                   std::nullopt, 400, "invalid request header"},
        StreamCase{"OriginWithLeadingSpace", H2Client::request("GET", "/a", {{"origin", " null"}}),
                   std::nullopt, 403, "forbidden"},
        StreamCase{"NoHostAuthorityOnly", H2Client::request("GET", "/a"), std::nullopt, 200,
                   "GET /a "},
        StreamCase{"TeTrailers", H2Client::request("GET", "/a", {{"te", "trailers"}}), std::nullopt,
                   200, "GET /a "},
        StreamCase{"UnknownMethod", H2Client::request("BREW", "/pot"), std::nullopt, 200,
                   "BREW /pot "},
        // CONNECT carries no :path: the handler sees an empty target.
        StreamCase{"Connect",
                   {{":method", "CONNECT"}, {":authority", "localhost:1"}},
                   std::nullopt,
                   200,
                   "CONNECT  "},
        StreamCase{"OptionsAsterisk", H2Client::request("OPTIONS", "*"), std::nullopt, 200,
                   "OPTIONS * "},
        // As over HTTP/1.1, only the admitted bytes are read and the rest is
        // dropped: a GET's body does not stand in the way of its reply.
        StreamCase{"MoreDataThanAdmitted", H2Client::request("POST", "/fixed"),
                   std::string("abcdefgh"), 200, "POST /fixed abcd"},
        StreamCase{"BodyOfGet", H2Client::request("GET", "/a"), std::string("ignored"), 200,
                   "GET /a "},
        StreamCase{"BodyOfGetWithItsLength",
                   H2Client::request("GET", "/a", {{"content-length", "7"}}),
                   std::string("ignored"), 200, "GET /a "},
        StreamCase{"LessDataThanAdmitted", H2Client::request("POST", "/fixed"), std::string("ab"),
                   400, "body read failed"},
        // nghttp2 resets these streams before the handler sees them.
        StreamCase{"UpperCaseHostName", H2Client::request("GET", "/a", {{"Host", "localhost"}}),
                   std::nullopt, 0, ""},
        StreamCase{"UpperCaseOriginName", H2Client::request("GET", "/a", {{"Origin", "x"}}),
                   std::nullopt, 0, ""},
        StreamCase{"UpperCaseOtherName", H2Client::request("GET", "/a", {{"X-Thing", "1"}}),
                   std::nullopt, 0, ""},
        // Two Host fields are malformed whatever their order, and whether
        // nghttp2 finds their values valid or not.
        StreamCase{
            "TwoHostsLocalFirst",
            H2Client::request("GET", "/a", {{"host", "localhost"}, {"host", "example.test"}}),
            std::nullopt, 0, ""},
        StreamCase{
            "TwoHostsLocalLast",
            H2Client::request("GET", "/a", {{"host", "example.test"}, {"host", "localhost"}}),
            std::nullopt, 0, ""},
        StreamCase{"HostThenInvalidHost",
                   H2Client::request("GET", "/a", {{"host", "localhost"}, {"host", "a/b"}}),
                   std::nullopt, 0, ""},
        StreamCase{"InvalidHostThenHost",
                   H2Client::request("GET", "/a", {{"host", "a/b"}, {"host", "localhost"}}),
                   std::nullopt, 0, ""},
        StreamCase{"InvalidMethod", H2Client::request("GE T", "/a"), std::nullopt, 0, ""},
        StreamCase{"MissingPath", without(H2Client::request("GET", "/a"), ":path"), std::nullopt, 0,
                   ""},
        StreamCase{"EmptyPath", H2Client::request("GET", ""), std::nullopt, 0, ""},
        StreamCase{"PathWithoutSlash", H2Client::request("GET", "ping"), std::nullopt, 0, ""},
        StreamCase{"ContentLengthBelowData",
                   H2Client::request("POST", "/a", {{"content-length", "2"}}), std::string("abcd"),
                   0, ""},
        StreamCase{"ContentLengthAboveData",
                   H2Client::request("POST", "/a", {{"content-length", "6"}}), std::string("abcd"),
                   0, ""},
        StreamCase{
            "TwoEqualContentLengths",
            H2Client::request("POST", "/a", {{"content-length", "4"}, {"content-length", "4"}}),
            std::string("abcd"), 0, ""},
        // Over HTTP/1.1 a list of equal lengths is that length; here it is malformed.
        StreamCase{"ContentLengthList",
                   H2Client::request("POST", "/a", {{"content-length", "4, 4"}}),
                   std::string("abcd"), 0, ""},
        StreamCase{"MalformedContentLength",
                   H2Client::request("POST", "/a", {{"content-length", "4x"}}), std::string("abcd"),
                   0, ""},
        StreamCase{"ConnectionField",
                   H2Client::request("GET", "/a", {{"connection", "keep-alive"}}), std::nullopt, 0,
                   ""},
        StreamCase{"TransferEncodingField",
                   H2Client::request("GET", "/a", {{"transfer-encoding", "chunked"}}), std::nullopt,
                   0, ""},
        StreamCase{"TeOtherThanTrailers", H2Client::request("GET", "/a", {{"te", "gzip"}}),
                   std::nullopt, 0, ""},
        StreamCase{"ControlByteInOtherField",
                   H2Client::request("GET", "/a", {{"content-type", "text\x01"}}), std::nullopt, 0,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The head's size as RFC 9113 counts it: name, value and 32 bytes a field.
std::size_t list_size(const Fields& fields) {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 32;
  return size;
}

// A head over the advertised size is answered with the layer's 431 on its
// stream, whatever it carries, and the connection goes on.
TEST(Http2Server, HeadOverItsLimitGets431OnItsStream) {
  struct Case {
    const char* what;
    Fields fields;
    std::optional<std::string> body;
    unsigned status;
  };
  auto padded_to = [](std::size_t size, Fields fields) {
    fields.emplace_back("x-pad", "");
    fields.back().second.assign(size - list_size(fields), 'a');
    return fields;
  };
  // The Host field's 39 bytes take the head one past the limit.
  Fields invalid_host = padded_to(65'536 - 38, H2Client::request("GET", "/a"));
  invalid_host.emplace_back("host", "a/b");
  Fields many = H2Client::request("GET", "/a");
  for (int i = 0; i < 40; ++i)
    many.emplace_back("x-field-" + std::to_string(i), std::string(2000, 'b'));
  const Case cases[] = {
      {"at the limit", padded_to(65'536, H2Client::request("GET", "/a")), std::nullopt, 200},
      {"a byte over it", padded_to(65'537, H2Client::request("GET", "/a")), std::nullopt, 431},
      {"one field of 100 KiB",
       H2Client::request("GET", "/a", {{"x-big", std::string(100 * 1024, 'a')}}), std::nullopt,
       431},
      {"many fields", many, std::nullopt, 431},
      {"a POST with its body",
       padded_to(70'000, H2Client::request("POST", "/a", {{"content-length", "4"}})),
       std::string("abcd"), 431},
      // A field that nghttp2 finds invalid but leaves to the handler counts too.
      {"a Host nghttp2 finds invalid", invalid_host, std::nullopt, 431},
  };
  TestServer server;
  H2Client client(server.connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = client.submit(c.fields, c.body);
    ASSERT_TRUE(client.run_until_closed(id));
    const auto& stream = client.stream(id);
    EXPECT_FALSE(stream.reset);
    EXPECT_EQ(stream.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(stream.body, "layer: head too large");
    }
    auto next = client.submit(H2Client::request("GET", "/next"));
    ASSERT_TRUE(client.run_until_closed(next));
    EXPECT_EQ(client.stream(next).status, 200u);
  }
  EXPECT_FALSE(client.connection_closed());
  EXPECT_EQ(client.goaway_count(), 0);
  // What the handler saw: only the heads within the limit.
  EXPECT_EQ(server.handler().heads().size(), 1u + std::size(cases));
}

// Beyond what nghttp2 decodes at all the connection cannot go on: a field
// longer than 64 KiB as sent ends it with COMPRESSION_ERROR, a head in more
// than 8 CONTINUATION frames without a GOAWAY.
TEST(Http2Server, HeadThatNghttp2CannotDecodeEndsTheConnection) {
  {
    TestServer server;
    H2Client client(server.connect());
    // '~' takes 13 bits in HPACK's Huffman code: the field goes out as it is.
    client.submit(H2Client::request("GET", "/a", {{"x-big", std::string(66 * 1024, '~')}}));
    EXPECT_TRUE(client.run_until([&] { return client.connection_closed(); }));
    EXPECT_EQ(client.goaway_count(), 1);
    EXPECT_EQ(client.goaway_error(), static_cast<std::uint32_t>(NGHTTP2_COMPRESSION_ERROR));
  }
  {
    TestServer server;
    H2Client client(server.connect());
    Fields fields = H2Client::request("GET", "/a");
    for (int i = 0; i < 160; ++i)
      fields.emplace_back("x-" + std::to_string(i), std::string(1000, '~'));
    client.submit(fields);
    EXPECT_TRUE(client.run_until([&] { return client.connection_closed(); }));
  }
}

// Named for the ThreadSanitizer run: streams of one connection served at once.
TEST(Http2ServerConcurrency, StreamsAreServedConcurrentlyAndAnsweredInAnyOrder) {
  TestServer server;
  H2Client client(server.connect());
  // Few enough to be open together: the server advertises 128 streams, and nghttp2 allows a client
  // 100 until it has seen that setting.
  constexpr int STREAMS = 20;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < STREAMS; ++i) {
    ids.push_back(client.submit(H2Client::request("GET", "/slow/" + std::to_string(i))));
  }
  // All the requests must be with the handler before any is answered, which a server taking them
  // one by one would never reach. The wait inside the condition is 0ms because the connection
  // neither sends nor reads while the condition runs.
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(STREAMS, 0ms); }));

  // Answered from several threads at once, in no particular order.
  std::vector<FakeHandler::Parked> parked;
  while (auto next = server.handler().take_parked()) parked.push_back(std::move(*next));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&parked, t] {
      // Each thread takes every fourth entry, counted from the back: with 20 entries thread 0
      // answers 19, 15, 11, 7 and 3, and thread 1 answers 18, 14, 10, 6 and 2. No entry is shared,
      // so the vector needs no lock.
      for (std::size_t i = t; i < parked.size(); i += 4) {
        auto& p = parked[parked.size() - 1 - i];
        p.done(FakeHandler::served(p.head, "late"));
      }
    });
  }
  // The threads refer to parked, so they must finish before it goes out of scope.
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
  }));
  for (int i = 0; i < STREAMS; ++i) {
    // The number in the path ties each reply to its own stream, so replies sent to the wrong
    // streams would show here.
    EXPECT_EQ(client.stream(ids[i]).body, "GET /slow/" + std::to_string(i) + " late");
  }
}

TEST(Http2ServerConcurrency, ManyConnectionsAtOnce) {
  TestServer server;
  constexpr int CLIENTS = 8;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the main thread reads them after the joins, so
  // plain ints are enough.
  std::vector<int> answered(CLIENTS, 0);
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      // Every thread has a client of its own, since H2Client has no locking; only the server is
      // shared.
      H2Client client(server.connect());
      for (int r = 0; r < 10; ++r) {
        auto id = client.submit(H2Client::request("POST", "/x", {{"content-length", "1"}}), "z");
        // A failed request is counted by its absence, so the final comparison shows which client
        // fell short of 10.
        if (client.run_until_closed(id) && client.stream(id).status == 200) ++answered[c];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, std::vector<int>(CLIENTS, 10));
}

// A client that has sent its requests may close its side of the connection:
// the replies still due reach it before the connection closes.
TEST(Http2Server, PeerThatHalfClosesStillGetsTheRepliesDue) {
  TestServer server;
  UniqueFd fd = server.connect();
  // The client takes over fd and gives no access to it. A shutdown through the duplicate acts on
  // the shared socket, so it half-closes the client's connection, which closing the duplicate
  // would not do.
  UniqueFd same_socket(::dup(fd.get()));
  ASSERT_TRUE(same_socket);
  H2Client client(std::move(fd));
  auto slow = client.submit(H2Client::request("GET", "/slow"));
  auto quick = client.submit(H2Client::request("GET", "/quick"));
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));
  // Both requests have to be out before the shutdown, because nothing can be sent afterwards. From
  // here only the parked reply is still due.
  ASSERT_TRUE(client.run_until_closed(quick));
  ASSERT_EQ(::shutdown(same_socket.get(), SHUT_WR), 0);
  // The server keeps the connection while a reply is due, however soon it
  // sees the end of the client's side.
  EXPECT_FALSE(client.run_until([&] { return client.connection_closed(); }, 300ms));
  auto parked = server.handler().take_parked();
  ASSERT_TRUE(parked.has_value());
  parked->done(FakeHandler::served(parked->head, "late"));
  // The client can still read after the shutdown, so the late reply arrives the usual way.
  ASSERT_TRUE(client.run_until_closed(slow));
  EXPECT_EQ(client.stream(slow).status, 200u);
  EXPECT_EQ(client.stream(slow).body, "GET /slow late");
}

TEST(Http2Server, StreamResetWhileWithTheHandlerDropsOnlyItsReply) {
  TestServer server;
  H2Client client(server.connect());
  auto slow = client.submit(H2Client::request("GET", "/slow"));
  // Waits until the handler holds the request, so that the reset cannot overtake its delivery.
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));
  client.reset_stream(slow);
  // The close is the client's own: nghttp2 closes the stream once its RST_STREAM has gone out, so
  // this does not wait for the server.
  ASSERT_TRUE(client.run_until_closed(slow));
  auto parked = server.handler().take_parked();
  parked->done(FakeHandler::served(parked->head, ""));

  // The handler has now answered a stream the client gave up; a fresh request shows that the
  // connection survived it.
  auto next = client.submit(H2Client::request("GET", "/next"));
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.stream(next).status, 200u);
}

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
};

// Takes the whole frames off the front of `bytes`.
std::vector<Frame> take_frames(std::string& bytes) {
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (bytes.size() - at >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (bytes.size() - at < 9 + length) break;
    std::int32_t stream = static_cast<std::int32_t>(((std::uint32_t{byte(5)} & 0x7f) << 24) |
                                                    (std::uint32_t{byte(6)} << 16) |
                                                    (std::uint32_t{byte(7)} << 8) | byte(8));
    frames.push_back({byte(3), bytes.substr(at + 9, length), byte(4), stream});
    at += 9 + length;
  }
  bytes.erase(0, at);
  return frames;
}

// The frames in `bytes`, as far as they are whole.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::string copy(bytes);
  return take_frames(copy);
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload) {
  std::string bytes;
  for (int shift : {16, 8, 0}) bytes += static_cast<char>((payload.size() >> shift) & 0xff);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) bytes += static_cast<char>((stream >> shift) & 0xff);
  return bytes + std::string(payload);
}

// GET / with :method, :scheme and :path from HPACK's static table and
// :authority as a literal that is not indexed: the same bytes serve any stream.
const std::string GET_ROOT("\x82\x86\x84\x01\x09localhost", 14);

std::uint32_t goaway_error(const Frame& goaway) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(goaway.payload.at(i)); };
  return (std::uint32_t{byte(4)} << 24) | (std::uint32_t{byte(5)} << 16) |
         (std::uint32_t{byte(6)} << 8) | byte(7);
}

// A client that writes its frames by hand, for the frames a well-behaved
// client never sends. It opens with the preface and an empty SETTINGS.
class RawH2 {
 public:
  explicit RawH2(UniqueFd fd) : fd_(std::move(fd)) {
    send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  }

  void send(std::string_view bytes) { send_all(fd_.get(), bytes); }

  // GET / on `stream`, complete.
  void get(std::int32_t stream) {
    send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
               GET_ROOT));
  }

  // Reads until the replies on all of `streams` have ended; false on a close
  // or time-out first.
  bool read_replies(std::vector<std::int32_t> streams) {
    return read_until([&](const Frame& f) {
      if ((f.type == NGHTTP2_HEADERS || f.type == NGHTTP2_DATA) &&
          (f.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        std::erase(streams, f.stream);
      }
      return streams.empty();
    });
  }

  // Reads until a GOAWAY has come; nullopt on a close or time-out first.
  std::optional<Frame> read_goaway() { return read_first(NGHTTP2_GOAWAY); }

  // Reads until a frame of `type` has come; nullopt on a close or time-out first.
  std::optional<Frame> read_first(std::uint8_t type) {
    std::optional<Frame> found;
    read_until([&](const Frame& f) {
      if (f.type == type) found = f;
      return found.has_value();
    });
    return found;
  }

  int fd() const { return fd_.get(); }

 private:
  bool read_until(const std::function<bool(const Frame&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      for (const Frame& f : take_frames(pending_)) {
        if (done(f)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  UniqueFd fd_;
  std::string pending_;
};

struct LateFrameCase {
  const char* name;
  bool reset_first;  // the client resets the stream it left open; else it completes
  std::uint8_t late_type;
};

void PrintTo(const LateFrameCase& c, std::ostream* out) { *out << c.name; }

class Http2ClosedStream : public testing::TestWithParam<LateFrameCase> {};

// DATA or HEADERS on a stream that has closed, by its reply or by the
// client's RST_STREAM, is a connection error of the kind STREAM_CLOSED.
TEST_P(Http2ClosedStream, FrameOnItIsAStreamClosedError) {
  const LateFrameCase& c = GetParam();
  TestServer server;
  RawH2 client(server.connect());
  if (c.reset_first) {
    client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, GET_ROOT));
    client.send(frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)));
  } else {
    client.get(1);
    ASSERT_TRUE(client.read_replies({1}));
  }
  if (c.late_type == NGHTTP2_DATA) {
    client.send(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "late"));
  } else if (c.late_type == NGHTTP2_CONTINUATION) {
    client.send(frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, GET_ROOT));
  } else {
    client.send(
        frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, GET_ROOT));
  }
  auto goaway = client.read_goaway();
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway_error(*goaway), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
  EXPECT_TRUE(closes_without_more(client.fd()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Http2ClosedStream,
                         testing::Values(LateFrameCase{"DataAfterReset", true, NGHTTP2_DATA},
                                         LateFrameCase{"HeadersAfterReset", true, NGHTTP2_HEADERS},
                                         LateFrameCase{"DataAfterReply", false, NGHTTP2_DATA},
                                         LateFrameCase{"HeadersAfterReply", false, NGHTTP2_HEADERS},
                                         LateFrameCase{"ContinuationAfterReply", false,
                                                       NGHTTP2_CONTINUATION}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes of the late frame may come with those that closed the stream,
// or its header split over many reads.
TEST(Http2Server, FrameOnAClosedStreamIsAStreamClosedErrorHoweverItsBytesArrive) {
  const std::string reset_then_data =
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, GET_ROOT) +
      frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4)) +
      frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "late");
  for (bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "in one write" : "a byte at a time");
    TestServer server;
    RawH2 client(server.connect());
    if (one_write) {
      client.send(reset_then_data);
    } else {
      for (char byte : reset_then_data) client.send(std::string(1, byte));
    }
    auto goaway = client.read_goaway();
    ASSERT_TRUE(goaway.has_value());
    EXPECT_EQ(goaway_error(*goaway), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
    EXPECT_TRUE(closes_without_more(client.fd()));
  }
}

struct StillAllowedCase {
  const char* name;
  std::string late_frame;  // on stream 1, after its reply
};

void PrintTo(const StillAllowedCase& c, std::ostream* out) { *out << c.name; }

class Http2ClosedStreamStillAllowed : public testing::TestWithParam<StillAllowedCase> {};

// A peer may still send these on a stream that closed: they are ignored and
// the connection goes on.
TEST_P(Http2ClosedStreamStillAllowed, FrameIsIgnored) {
  TestServer server;
  RawH2 client(server.connect());
  client.get(1);
  ASSERT_TRUE(client.read_replies({1}));
  client.send(GetParam().late_frame);
  client.get(3);
  EXPECT_TRUE(client.read_replies({3}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2ClosedStreamStillAllowed,
    testing::Values(StillAllowedCase{"WindowUpdate", frame(NGHTTP2_WINDOW_UPDATE, 0, 1,
                                                           std::string("\0\0\x04\0", 4))},
                    StillAllowedCase{"RstStream",
                                     frame(NGHTTP2_RST_STREAM, 0, 1, std::string("\0\0\0\x08", 4))},
                    StillAllowedCase{
                        "Priority", frame(NGHTTP2_PRIORITY, 0, 1, std::string("\0\0\0\0\x10", 5))}),
    [](const auto& info) { return std::string(info.param.name); });

// After the server reset a stream the peer had not ended, frames the peer
// sent before it saw the reset may still arrive: they are dropped.
TEST(Http2Server, FramesOnAStreamTheServerResetAreDropped) {
  TestServer server;
  RawH2 client(server.connect());
  // HPACK's literal field without indexing, with a new name.
  auto literal = [](std::string_view name, std::string_view value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) +
           static_cast<char>(value.size()) + std::string(value);
  };
  // GET / with two Host fields: malformed, so the server resets it.
  const std::string two_hosts = std::string("\x82\x86\x84", 3) + literal("host", "localhost") +
                                literal("host", "example.com");
  client.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, two_hosts));
  auto reset = client.read_first(NGHTTP2_RST_STREAM);
  ASSERT_TRUE(reset.has_value());
  ASSERT_EQ(reset->stream, 1);
  client.send(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "in flight"));
  client.get(3);
  EXPECT_TRUE(client.read_replies({3}));
}

// What is kept of closed streams is bounded by the streams the connection
// allows at once: a frame on a stream closed long ago is ignored, while one
// on a stream among the last closed still ends the connection.
TEST(Http2Server, ClosedStreamsKeptAreBoundedByTheConcurrentStreams) {
  TestServer server;
  RawH2 client(server.connect());
  std::int32_t next = 1;
  constexpr int BATCHES = 4;
  constexpr int PER_BATCH = 64;  // 256 streams in all, twice the concurrent ones
  for (int batch = 0; batch < BATCHES; ++batch) {
    std::vector<std::int32_t> streams;
    for (int i = 0; i < PER_BATCH; ++i, next += 2) {
      client.get(next);
      streams.push_back(next);
    }
    ASSERT_TRUE(client.read_replies(streams)) << "batch " << batch;
  }
  client.send(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "late"));
  client.get(next);
  ASSERT_TRUE(client.read_replies({next})) << "the frame on stream 1 was not ignored";

  client.send(frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, next, "late"));
  auto goaway = client.read_goaway();
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway_error(*goaway), static_cast<std::uint32_t>(NGHTTP2_STREAM_CLOSED));
}

// Collects what the server sends up to the close. The first call is expected to report bytes, so a
// server that closes without a word fails the test here.
std::string received_until_closed(int fd) {
  std::string received;
  EXPECT_FALSE(closes_without_more(fd, 5s, &received));
  std::string more;
  while (!closes_without_more(fd, 5s, &more)) {
    received += more;
    more.clear();
  }
  return received;
}

// Once "PRI * HTTP/2.0\r\n" has arrived whole, the connection is HTTP/2: a
// broken rest of the preface gets GOAWAY with PROTOCOL_ERROR, then the close,
// never an HTTP/1.1 reply.
TEST(Http2Server, BrokenPrefaceGetsGoawayWithProtocolError) {
  // The cases leave the 24-byte preface at different points: the first has XX in place of SM, the
  // second goes on with a request line right after the first line, and the third differs only in
  // its 23rd byte.
  const std::string cases[] = {
      "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
      "PRI * HTTP/2.0\r\nGET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\n\n",
  };
  for (const std::string& bytes : cases) {
    // A new server for each case, so the check for empty heads below speaks of this case alone.
    TestServer server;
    UniqueFd client = server.connect();
    send_all(client.get(), bytes);
    std::string received = received_until_closed(client.get());
    EXPECT_NE(received.substr(0, 5), "HTTP/") << bytes;
    auto frames = frames_of(received);
    ASSERT_FALSE(frames.empty()) << bytes;
    // Other frames, such as the server's SETTINGS, may come first, so only the last one is judged.
    const Frame& last = frames.back();
    EXPECT_EQ(last.type, NGHTTP2_GOAWAY) << bytes;
    // A GOAWAY payload is four bytes of last stream id and four of error code; a size of exactly 8
    // also rules out debug data.
    ASSERT_EQ(last.payload.size(), 8u) << bytes;
    // The length is given because the literal starts with a zero byte, which would otherwise end
    // the string.
    EXPECT_EQ(last.payload.substr(4), std::string("\0\0\0\x01", 4)) << "PROTOCOL_ERROR";
    EXPECT_TRUE(server.handler().heads().empty()) << bytes;
  }
}

// Before the whole first line, one differing byte makes it HTTP/1.1.
TEST(Http2Server, PrefaceLineThatDiffersIsHttp1) {
  const std::string cases[] = {"PRI * HTTP/2.1\r\n\r\n", "PRI * HTTP/1.1\r\n\r\n",
                               "PRI / HTTP/2.0\r\n\r\nSM\r\n\r\n"};
  for (const std::string& bytes : cases) {
    TestServer server;
    UniqueFd client = server.connect();
    send_all(client.get(), bytes);
    auto responses = read_responses(client.get(), 1);
    ASSERT_EQ(responses.size(), 1u) << bytes;
    // Only the protocol version is checked, not the status of the reply.
    EXPECT_EQ(responses[0].head.substr(0, 9), "HTTP/1.1 ") << bytes;
  }
}

TEST(Http2Server, GarbageAfterThePrefaceEndsTheConnection) {
  TestServer server;
  UniqueFd client = server.connect();
  // The preface is whole here, so the 64 bytes are read as frames. Their first three would
  // announce a length of 16,777,215, far above the advertised maximum of 16,384.
  send_all(client.get(), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xff'));
  std::string received = received_until_closed(client.get());
  auto frames = frames_of(received);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, NGHTTP2_GOAWAY);
}

// A peer that sends requests and does not read: replies are made while the
// unsent ones stay under the bound (here they wait on flow control as
// well), the rest wait, and all are answered once the peer reads.
TEST(Http2Server, StreamsWaitWhileTheirRepliesAreUnread) {
  TestServer server;
  H2Client client(server.connect());
  // As many streams as nghttp2 lets a client open before it has read the server's SETTINGS, so all
  // the requests can leave although nothing is read.
  constexpr int STREAMS = 100;  // 25 MiB of replies
  std::vector<std::int32_t> ids;
  for (int i = 0; i < STREAMS; ++i) {
    ids.push_back(client.submit(H2Client::request("GET", "/large/" + std::to_string(i))));
  }
  ASSERT_TRUE(client.send_only());

  auto served = [&] { return server.handler().bodies().size(); };
  // Makes sure that serving has begun; otherwise the upper limit below would also hold for a
  // server that does nothing.
  ASSERT_TRUE(eventually([&] { return served() >= 4; }));
  // The division gives the number of whole large bodies that fit under the bound, and 4 more are
  // allowed on top.
  constexpr std::size_t AT_MOST = OUTPUT_BOUND / FakeHandler::LARGE_BODY + 4;
  // Passes only after watching for the full 300ms without the count going over the limit.
  EXPECT_FALSE(eventually([&] { return served() > AT_MOST; }, 300ms)) << served();

  // Reading starts here. As nghttp2 takes in data it queues WINDOW_UPDATE frames, which the next
  // flush sends, and these let the server go on. The limit is 30s rather than the default 5s
  // because of the amount of data.
  ASSERT_TRUE(client.run_until(
      [&] {
        return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.stream(id).closed; });
      },
      30s));
  // Complete bodies show that waiting only delayed the replies and cut none of them short.
  for (auto id : ids) EXPECT_EQ(client.stream(id).body.size(), FakeHandler::LARGE_BODY);
}

}  // namespace
}  // namespace velora::http::test
