// What the HTTP layer itself answers to bytes that are not a request it can
// take, as a client sees it on the wire, and a peer that does not read.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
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
