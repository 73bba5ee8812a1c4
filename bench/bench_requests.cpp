// Measures the request path end to end over a Unix socket: HTTP/1.1
// keep-alive clients in parallel, and one HTTP/2 connection with many
// concurrent streams. Usage: bench_requests [requests per HTTP/1.1 client]
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "shared/log_buffer.hpp"
#include "shared/pinned_digest.hpp"
#include "front/requests/ping.hpp"
#include "front/requests/routes.hpp"
#include "monitor/system/control_socket.hpp"
#include "support/blocking_pool.hpp"
#include "support/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velora::UniqueFd;

// Never returns an unconnected descriptor: a failed connect ends the whole process with status 1,
// so callers go without a check.
UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Reads one HTTP/1.1 response with a Content-Length body.
bool read_response(int fd, std::string& buffer) {
  // The buffer belongs to the connection, not to one call: bytes read past this response stay in
  // it for the next call, and a response already complete there needs no further read.
  while (true) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto length_at = buffer.find("content-length: ");
      // The search is case-sensitive, and 16 is the length of "content-length: ". A first match
      // past the head, or none at all (npos), counts as length 0. With head_end at 80 and a length
      // of 5, total is 80 + 4 + 5 = 89.
      std::size_t length = length_at < head_end ? std::strtoul(buffer.c_str() + length_at + 16, nullptr, 10) : 0;
      std::size_t total = head_end + 4 + length;
      if (buffer.size() >= total) {
        buffer.erase(0, total);
        return true;
      }
    }
    char chunk[16384];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Figures {
  double seconds;
  std::size_t requests;
  std::vector<double> latencies_us;
};

void print(const char* what, Figures f) {
  std::sort(f.latencies_us.begin(), f.latencies_us.end());
  auto at = [&](double q) {
    // Rounds the rank down: with 5 latencies, q 0.99 gives 3.96 and so index 3. Empty input is
    // handled first because size() - 1 would wrap round.
    return f.latencies_us.empty() ? 0.0 : f.latencies_us[static_cast<std::size_t>(q * (f.latencies_us.size() - 1))];
  };
  std::printf("%-44s %8zu requests %8.0f req/s   p50 %7.1f us   p99 %7.1f us\n", what, f.requests,
              f.requests / f.seconds, at(0.5), at(0.99));
}

// Gives each client a thread and a kept-alive connection with one request outstanding at a time.
// The clock starts before the threads do, so the rate includes creating them and connecting, while
// the latencies cover the exchanges alone.
Figures http1(const std::string& path, const std::string& request, int clients, int per_client) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // The loop changes c, hence the copy. The outer vector already has its full size and each
    // thread fills just its own element, so no lock is needed.
    threads.emplace_back([&, c] {
      UniqueFd fd = connect_to(path);
      std::string buffer;
      latencies[c].reserve(per_client);
      for (int i = 0; i < per_client; ++i) {
        auto sent = Clock::now();
        if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !read_response(fd.get(), buffer)) {
          std::fprintf(stderr, "HTTP/1.1 exchange failed\n");
          std::exit(1);
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures figures{std::chrono::duration<double>(Clock::now() - start).count(),
                  static_cast<std::size_t>(clients) * per_client, {}};
  for (auto& l : latencies) figures.latencies_us.insert(figures.latencies_us.end(), l.begin(), l.end());
  return figures;
}

// One HTTP/2 connection keeping `window` streams in flight until `total` completed.
struct H2Client {
  nghttp2_session* session = nullptr;
  int fd = -1;
  std::size_t completed = 0;
  std::vector<Clock::time_point> sent_at;
  std::vector<double> latencies_us;
};

Figures http2(const std::string& path, const std::string& target, std::size_t total, std::size_t window) {
  UniqueFd fd = connect_to(path);
  H2Client client;
  client.fd = fd.get();
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) -> ssize_t {
        auto* c = static_cast<H2Client*>(user);
        ssize_t n = ::write(c->fd, data, length);
        // A short write is fine: nghttp2 takes the returned count and calls again with the rest.
        // The socket is blocking, so a full one waits here.
        return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t stream, uint32_t, void* user) -> int {
        auto* c = static_cast<H2Client*>(user);
        ++c->completed;
        // Client stream ids are odd and rise by two with each request, so stream 7 is the fourth
        // one, stamped in sent_at[3].
        std::size_t index = static_cast<std::size_t>(stream - 1) / 2;
        c->latencies_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - c->sent_at[index]).count());
        return 0;
      });
  // The session keeps the address of client for the callbacks, so client must stay in place until
  // nghttp2_session_del. The callbacks are copied, so their object can go at once.
  nghttp2_session_client_new(&client.session, callbacks, &client);
  nghttp2_session_callbacks_del(callbacks);
  // This bounds the streams the server may open towards this client; the number of requests in
  // flight comes from window.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
  nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, settings, 1);
  nghttp2_nv headers[] = {
      {(uint8_t*)":method", (uint8_t*)"GET", 7, 3, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":path", (uint8_t*)target.data(), 5, target.size(), NGHTTP2_NV_FLAG_NONE},
      {(uint8_t*)":authority", (uint8_t*)"localhost", 10, 9, NGHTTP2_NV_FLAG_NONE},
  };
  client.sent_at.resize(total);
  std::size_t submitted = 0;
  auto start = Clock::now();
  while (client.completed < total) {
    // With window 100 the first pass submits 100 requests; if one read then closes 3 streams, the
    // next pass submits 3. Each request is stamped before it is queued, so its latency includes
    // the wait for the send below.
    while (submitted < total && submitted - client.completed < window) {
      client.sent_at[submitted++] = Clock::now();
      nghttp2_submit_request(client.session, nullptr, headers, 4, nullptr, nullptr);
    }
    // Needed on each pass, even with nothing new submitted: it also sends what nghttp2 queued
    // while reading, such as the window updates without which the server would have to stop
    // sending bodies.
    nghttp2_session_send(client.session);
    uint8_t buffer[65536];
    ssize_t n = ::read(client.fd, buffer, sizeof buffer);
    if (n <= 0 || nghttp2_session_mem_recv(client.session, buffer, static_cast<size_t>(n)) < 0) {
      std::fprintf(stderr, "HTTP/2 exchange failed\n");
      std::exit(1);
    }
  }
  Figures figures{std::chrono::duration<double>(Clock::now() - start).count(), total,
                  std::move(client.latencies_us)};
  nghttp2_session_del(client.session);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = argc > 1 ? std::atoi(argv[1]) : 20000;
  char dir[] = "/tmp/bench-requests-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/helper.sock";
  auto listener = velora::open_control_socket(path.c_str());
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().message().c_str());
    return 1;
  }
  // Give the log endpoint a realistic body: a full buffer of Core lines.
  for (int i = 0; i < 100; ++i) velora::log_message("Core line " + std::to_string(i) + " with some text in it");

  // As the service runs: one I/O context per worker thread.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* forced = std::getenv("BENCH_WORKERS")) threads = static_cast<unsigned>(std::atoi(forced));
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<boost::asio::io_context*> raw_contexts;
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context, which the hint 1 tells Asio. The unique_ptr keeps the
    // context's address fixed while the vector grows, as raw_contexts and the worker hold plain
    // pointers to it.
    contexts.push_back(std::make_unique<boost::asio::io_context>(1));
    // Without a guard, run() would return as soon as the context had no work, and the worker would
    // end.
    guards.push_back(boost::asio::make_work_guard(*contexts.back()));
    raw_contexts.push_back(contexts.back().get());
    workers.emplace_back([io = contexts.back().get()] { io->run(); });
  }
  // The front's tree as the service builds it, without a monitor: these
  // figures cover refusals, logs and pings only.
  velora::http::Server server(
      raw_contexts, velora::routes_with(velora::blocking_pool(),
                                        velora::RouteHandlers{velora::ping_request, {}, {}}));
  std::atomic<bool> stopping = false;
  std::thread acceptor([&] {
    // A blocking listener lets the acceptor sleep in accept4 instead of spinning; the accepted
    // sockets are made non-blocking by their own flag.
    int flags = ::fcntl(listener->get(), F_GETFL);
    ::fcntl(listener->get(), F_SETFL, flags & ~O_NONBLOCK);
    while (!stopping) {
      int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) (void)server.serve(UniqueFd(fd));
    }
  });

  std::printf("worker threads: %u\n", threads);
  const std::string logs = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string ping = std::string("GET /ping?coreSha256=") + velora::PINNED_CORE_SHA256 +
                           " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string unknown = "GET /unknown HTTP/1.1\r\nHost: localhost\r\n\r\n";
  print("HTTP/1.1 GET /unknown (refusal), 1 client", http1(path, unknown, 1, per_client));
  print("HTTP/1.1 GET /logs (100 lines), 1 client", http1(path, logs, 1, per_client));
  print("HTTP/1.1 GET /logs (100 lines), 8 clients", http1(path, logs, 8, per_client));
  // Pings run a quarter of the rounds: the default 20000 gives 5000 per client, so 40000 in all
  // for 8 clients.
  print("HTTP/1.1 GET /ping (blocking pool), 1 client", http1(path, ping, 1, per_client / 4));
  print("HTTP/1.1 GET /ping (blocking pool), 8 clients", http1(path, ping, 8, per_client / 4));
  print("HTTP/2 GET /logs, 1 connection, 100 streams", http2(path, "/logs", per_client * 4, 100));
  print("HTTP/2 GET /ping, 1 connection, 100 streams",
        http2(path, std::string("/ping?coreSha256=") + velora::PINNED_CORE_SHA256, per_client, 100));

  // The flag is set first, then a connection wakes the acceptor from accept4. The other way round
  // it could accept, still read false and block again, and the join would hang.
  stopping = true;
  UniqueFd wake = connect_to(path);
  acceptor.join();
  // Set on a worker thread once every connection has ended.
  std::atomic<bool> drained = false;
  server.shutdown([&] { drained = true; });
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!drained && std::chrono::steady_clock::now() < drain_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!drained) {
    std::fprintf(stderr, "bench: the server did not drain its connections within 30 s\n");
  }
  for (auto& guard : guards) guard.reset();
  // Stopping makes run() return even when connections are left after the deadline, so the joins
  // end.
  for (auto& io : contexts) io->stop();
  for (auto& w : workers) w.join();
  ::unlink(path.c_str());
  ::rmdir(dir);
  return drained ? 0 : 1;
}
