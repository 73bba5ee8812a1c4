/*
 * Builds request floods for HTTP/1.1 and HTTP/2 and keeps connections that send them without
 * reading a reply. The constructor opens the connections, and settle() pushes each one's bytes
 * from the offset kept in sent_ at the same index as in open_. It ends once neither the sockets
 * nor the watched process's peak memory move.
 */
#include "support/non_reading.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "support/http_client.hpp"

namespace velora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Most significant byte first, as HTTP/2 wants its numbers: value 20 in 3 bytes comes out as 00 00
// 14.
void append_big_endian(std::string& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// The nine-byte HTTP/2 frame header, with length, type, flags and stream id, followed by the
// payload. The length does not count the header.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string frame;
  append_big_endian(frame, static_cast<std::uint32_t>(payload.size()), 3);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  append_big_endian(frame, stream, 4);
  frame += payload;
  return frame;
}

}  // namespace

std::string h1_logs_flood(std::size_t size) {
  const std::string_view request = LOGS_REQUEST;
  std::string out;
  while (out.size() + request.size() <= size) out += request;
  // Only whole requests go in: one is 39 bytes, so a size of 100 gives two, 78 bytes.
  return out;
}

std::string h2_logs_flood(int streams) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string settings;
  append_big_endian(settings, 0x4, 2);  // SETTINGS_INITIAL_WINDOW_SIZE
  append_big_endian(settings, 0x7fffffff, 4);
  out += h2_frame(0x4, 0, 0, settings);
  std::string increment;
  // The setting above reaches only the streams' windows. The connection's own starts at 65535, and
  // this increment lifts it to exactly 2^31 - 1; one more would be a flow control error.
  append_big_endian(increment, 0x7fffffff - 65535, 4);
  out += h2_frame(0x8, 0, 0, increment);  // WINDOW_UPDATE of the connection
  // :method GET, :scheme http, :path /logs and :authority localhost, from
  // the static table and literals without indexing.
  const std::string block = std::string("\x82\x86\x04\x05/logs\x01\x09localhost", 20);
  // A client's streams have odd ids, so 3 streams are 1, 3 and 5.
  for (std::uint32_t stream = 1; stream < 2u * static_cast<std::uint32_t>(streams); stream += 2) {
    out += h2_frame(0x1, 0x5, stream, block);  // HEADERS, END_STREAM | END_HEADERS
  }
  return out;
}

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // `field` must include its colon: atol skips the blanks after it and stops at the unit, but
    // would read 0 from a leading colon.
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

NonReadingClients::NonReadingClients(int count, std::vector<std::string> bytes)
    : bytes_(std::move(bytes)) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (int i = 0; i < count; ++i) {
    Connected c = connect_unix(CONTROL_SOCKET);
    // The first refused connection ends the loop, so opened() can be less than `count`.
    if (c.error != 0) break;
    ::fcntl(c.fd.get(), F_SETFL, O_NONBLOCK);
    open_.push_back(std::move(c.fd));
    sent_.push_back(0);
  }
}

bool NonReadingClients::settle(pid_t watched, std::chrono::milliseconds quiet,
                               std::chrono::seconds timeout) {
  auto deadline = Clock::now() + timeout;
  long peak = status_kib(watched, "VmHWM:");
  auto quiet_since = Clock::now();
  while (Clock::now() - quiet_since < quiet) {
    if (Clock::now() >= deadline) return false;
    bool moved = false;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const std::string& bytes = bytes_[i % bytes_.size()];
      if (sent_[i] == bytes.size()) continue;
      // A connection the service closed must not end the sender.
      ssize_t n = ::send(open_[i].get(), bytes.data() + sent_[i], bytes.size() - sent_[i],
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_[i] += static_cast<std::size_t>(n);
        moved = true;
      }
    }
    long now = status_kib(watched, "VmHWM:");
    // Growth of the peak restarts the quiet time as well, since the service may still be working
    // on bytes it took earlier.
    if (moved || now != peak) quiet_since = Clock::now();
    peak = now;
    // Nothing was taken: the service reads no more for now; look again soon.
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace velora::test
