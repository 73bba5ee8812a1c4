// What the HTTP layer itself answers to bytes that are not a request it can
// take, as a client sees it on the wire, and a peer that does not read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "support/sandbox.hpp"
#include "support/wire.hpp"

namespace velora::test {
namespace {

std::string without_date(const std::string& received) {
  return std::regex_replace(received, std::regex("\r\ndate: [^\r]*\r\n"), "\r\ndate: <date>\r\n");
}

std::string json_reply(const std::string& status_line, const std::string& body, bool close) {
  return "HTTP/1.1 " + status_line +
         "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\ndate: <date>\r\n" + (close ? "connection: close\r\n" : "") + "\r\n" + body;
}

// The layer's own refusals are the hub's JSON error replies, followed by the
// close; a control byte in a field value, or a second Host field, gets the
// guard's reply to a bad header.
TEST(HostileBytes, LayerRefusalsAreJsonErrorReplies) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  const std::string malformed = json_reply(
      "400 Bad Request", R"({"code":"invalidRequest","message":"malformed HTTP request"})", true);
  const std::string bad_header = json_reply(
      "400 Bad Request", R"({"code":"invalidRequest","message":"invalid request header"})", true);
  struct Case {
    const char* what;
    std::string bytes;
    std::string reply;
  };
  const Case cases[] = {
      {"not HTTP", "hello there\r\n\r\n", malformed},
      {"a transfer coding that is not chunked",
       "POST /stop HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n[]", malformed},
      {"disagreeing lengths",
       "POST /stop HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n[]", malformed},
      {"disagreeing lengths in one list", "POST /stop HTTP/1.1\r\nContent-Length: 2, 1\r\n\r\n[]",
       malformed},
      {"an empty element in a list of lengths",
       "POST /stop HTTP/1.1\r\nContent-Length: 2,,2\r\n\r\n[]", malformed},
      {"a head over 64 KiB",
       "GET /logs HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       json_reply("431 Request Header Fields Too Large",
                  R"({"code":"invalidRequest","message":"request header fields too large"})",
                  true)},
      {"a control byte in Host", "GET /logs HTTP/1.1\r\nHost: local\x01host\r\n\r\n", bad_header},
      {"a delete byte in Host", "GET /logs HTTP/1.1\r\nHost: localhost\x7f\r\n\r\n", bad_header},
      {"a control byte in Origin", "GET /logs HTTP/1.1\r\nOrigin: \x1b[0m\r\n\r\n", bad_header},
      // Whichever of two Host fields comes first, and even when they agree.
      {"two hosts, the local one first",
       "GET /logs HTTP/1.1\r\nHost: localhost\r\nHost: example.com\r\n\r\n", bad_header},
      {"two hosts, the local one last",
       "GET /logs HTTP/1.1\r\nHost: example.com\r\nHost: localhost\r\n\r\n", bad_header},
      {"the same host twice", "GET /logs HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n",
       bad_header},
  };
  for (const Case& c : cases) {
    RawRequest request;
    request.bytes = c.bytes;
    RawResult result = sandbox.raw(request);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
    EXPECT_EQ(without_date(result.received), c.reply) << c.what;
    EXPECT_TRUE(result.peer_closed) << c.what;
  }
}

// A list of equal lengths is that length, as two equal fields are: the body
// it frames is read and served, and the connection goes on to the next
// request.
TEST(HostileBytes, ListOfEqualLengthsIsThatLength) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  const std::string body = R"(["0123456789abcdef0123456789abcdef"])";
  const std::string length = std::to_string(body.size());
  const std::string stopped = json_reply(
      "200 OK",
      R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":false,"reason":"notRunning"})",
      false);
  for (const std::string& list : {length + ", " + length, length + "," + length}) {
    SCOPED_TRACE(list);
    RawRequest request;
    request.bytes = "POST /stop HTTP/1.1\r\nContent-Length: " + list + "\r\n\r\n" + body +
                    "POST /stop HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + body;
    // An HTTP date is 29 bytes long.
    const std::size_t replies = 2 * (stopped.size() - std::string_view("<date>").size() + 29);
    request.complete = [replies](std::string_view received) { return received.size() >= replies; };
    RawResult result = sandbox.raw(request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(without_date(result.received), stopped + stopped);
    EXPECT_FALSE(result.peer_closed);
  }
}

// "PRI * HTTP/2.0\r\n" makes the connection HTTP/2; a broken rest of the
// preface is a connection error: the server's SETTINGS, GOAWAY with
// PROTOCOL_ERROR and last stream 0, then the close.
TEST(HostileBytes, BrokenHttp2PrefaceGetsGoaway) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  RawRequest request;
  request.bytes = "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n";
  RawResult result = sandbox.raw(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(result.peer_closed);
  const std::string goaway("\x00\x00\x08\x07\x00\x00\x00\x00\x00"
                           "\x00\x00\x00\x00"
                           "\x00\x00\x00\x01",
                           17);
  ASSERT_GE(result.received.size(), goaway.size());
  EXPECT_EQ(result.received.substr(0, 4), std::string("\x00\x00\x18\x04", 4)) << "SETTINGS first";
  EXPECT_EQ(result.received.substr(result.received.size() - goaway.size()), goaway);
}

std::string_view field_of(std::string_view status, std::string_view name) {
  std::size_t at = status.find(name);
  if (at == std::string_view::npos) return {};
  std::size_t end = status.find('\n', at);
  return status.substr(at + name.size(), end - at - name.size());
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::atol(std::string(field_of(text, "VmRSS:")).c_str());
}

// HEADERS for GET /logs on `stream` (END_STREAM, END_HEADERS): :method GET
// and :scheme http from the static table, :path and :authority as literals.
std::string logs_request(std::uint32_t stream) {
  const std::string block = std::string("\x82\x86\x04\x05/logs\x01\x09localhost", 20);
  std::string frame;
  frame += static_cast<char>(0);
  frame += static_cast<char>(0);
  frame += static_cast<char>(block.size());
  frame += '\x01';
  frame += '\x05';
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((stream >> shift) & 0xff);
  return frame + block;
}

// A frame of `type` with `flags` on `stream`, carrying `payload`.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string bytes;
  for (int shift = 16; shift >= 0; shift -= 8) {
    bytes += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((stream >> shift) & 0xff);
  return bytes.append(payload);
}

// An HPACK integer of `prefix` bits whose first byte starts with `first`.
std::string hpack_integer(std::uint8_t first, int prefix, std::size_t value) {
  const std::size_t limit = (std::size_t{1} << prefix) - 1;
  if (value < limit) return std::string(1, static_cast<char>(first | value));
  std::string bytes(1, static_cast<char>(first | limit));
  for (value -= limit; value >= 128; value /= 128) {
    bytes += static_cast<char>(0x80 | (value % 128));
  }
  return bytes + static_cast<char>(value);
}

// GET /logs on stream 1 with two fields of 40 KiB, as plain literals: a
// head of 80 KiB in a HEADERS frame and four CONTINUATION frames.
std::string large_head_request() {
  std::string block = std::string("\x82\x86\x04\x05/logs\x01\x09localhost", 20);
  for (const char* name : {"x-one", "x-two"}) {
    block += '\x00';
    block += hpack_integer(0, 7, std::strlen(name)) + name;
    block += hpack_integer(0, 7, 40 * 1024) + std::string(40 * 1024, 'a');
  }
  constexpr std::size_t FRAME = 16 * 1024;
  std::string frames;
  for (std::size_t at = 0; at < block.size(); at += FRAME) {
    const bool last = at + FRAME >= block.size();
    std::uint8_t flags = (at == 0 ? 0x01 : 0x00) | (last ? 0x04 : 0x00);  // END_STREAM, END_HEADERS
    frames += frame(at == 0 ? 0x01 : 0x09, flags, 1, std::string_view(block).substr(at, FRAME));
  }
  return frames;
}

// Over HTTP/2 the head is bounded as over HTTP/1.1, and the bound is
// advertised: a larger head gets 431 on its stream, and the connection goes
// on to the next request.
TEST(HostileBytes, Http2HeadOverTheLimitGets431OnItsStream) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
  };
  auto frames_of = [](std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
      std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
      if (bytes.size() < 9 + length) break;
      std::uint32_t stream = (std::uint32_t{byte(5)} << 24 | std::uint32_t{byte(6)} << 16 |
                              std::uint32_t{byte(7)} << 8 | byte(8)) &
                             0x7fff'ffffU;
      frames.push_back({byte(3), byte(4), stream, std::string(bytes.substr(9, length))});
      bytes.remove_prefix(9 + length);
    }
    return frames;
  };
  RawRequest request;
  request.bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x04, 0, 0, "") +
                  large_head_request() + logs_request(3);
  // The reply to /logs ends with END_STREAM on its HEADERS (an empty log) or DATA.
  auto next_answered = [&](std::string_view received) {
    for (const Frame& f : frames_of(received)) {
      if ((f.type == 0x00 || f.type == 0x01) && f.stream == 3 && (f.flags & 0x01) != 0) return true;
    }
    return false;
  };
  request.complete = next_answered;
  RawResult result = sandbox.raw(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_FALSE(result.peer_closed);
  std::string advertised;
  std::map<std::uint32_t, std::string> bodies;
  for (const Frame& f : frames_of(result.received)) {
    if (f.type == 0x04 && (f.flags & 0x01) == 0) advertised = f.payload;
    if (f.type == 0x00) bodies[f.stream] += f.payload;
    EXPECT_NE(f.type, 0x03) << "RST_STREAM on stream " << f.stream;
    EXPECT_NE(f.type, 0x07) << "GOAWAY";
  }
  // SETTINGS_MAX_HEADER_LIST_SIZE (6) is 65,536.
  EXPECT_NE(advertised.find(std::string("\x00\x06\x00\x01\x00\x00", 6)), std::string::npos);
  EXPECT_EQ(bodies[1], R"({"code":"invalidRequest","message":"request header fields too large"})");
  EXPECT_TRUE(next_answered(result.received)) << "no reply to the request after it";
}

// One HTTP/2 connection sends request after request and never reads. The
// service stops reading it once its unsent output is bounded, stays small,
// and answers another client at once.
TEST(HostileBytes, PeerThatDoesNotReadIsNotQueuedForWithoutBound) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  // The front reads the connection and holds what it queues.
  pid_t service = sandbox.front_pid_inside();
  ASSERT_GT(service, 0);
  std::string result = sandbox.as_owner([service] {
    auto answered = [](std::chrono::milliseconds timeout) {
      RawRequest request;
      request.bytes = "GET /logs HTTP/1.1\r\n\r\n";
      request.timeout = timeout;
      request.complete = [](std::string_view received) {
        return received.find("\r\n\r\n") != std::string_view::npos;
      };
      return raw_exchange(request).received.substr(0, 15);
    };
    // The size to compare with is the serving front's: one request answered
    // first, so that what its start-up still makes (its threads) is in it.
    if (answered(std::chrono::milliseconds(10000)) != "HTTP/1.1 200 OK") {
      return std::string("the front does not answer");
    }
    long before = rss_kib(service);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, CONTROL_SOCKET);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return std::string("connect failed");
    }
    std::string pending = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                          std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    std::uint32_t stream = 1;
    std::int64_t requests = 0;
    bool blocked = false;
    // Up to a million requests, until the service has stopped reading for a
    // second (or has closed the connection).
    while (requests < 1'000'000) {
      while (pending.size() < 64 * 1024 && requests < 1'000'000) {
        pending += logs_request(stream);
        stream += 2;
        ++requests;
      }
      ssize_t sent = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        pending.erase(0, static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno != EAGAIN) break;
      pollfd p{fd.get(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 0) {
        blocked = true;
        break;
      }
    }
    long flooded = rss_kib(service);
    const std::string answer = answered(std::chrono::milliseconds(2000));
    return WireWriter()
        .add_int(before)
        .add_int(flooded)
        .add_int(blocked)
        .add_int(requests)
        .add(answer)
        .take();
  });
  WireReader reader(result);
  auto before = reader.next_int();
  auto flooded = reader.next_int();
  auto blocked = reader.next_int();
  auto requests = reader.next_int();
  auto answer = reader.next();
  ASSERT_TRUE(reader.ok()) << result;
  EXPECT_EQ(*blocked, 1) << "the service stopped reading after " << *requests << " requests";
  EXPECT_LT(*flooded - *before, 16 * 1024) << "KiB grown: from " << *before << " to " << *flooded;
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace velora::test
