// Connection set-up: COUNT times in turn, a fresh connection, one HTTP/1.1
// request with "Connection: close", the whole reply, the close. Run as the
// owner. Prints "<connections per second> <p50 us> <p99 us>"; asserts nothing.
// Usage: connect_once SOCKET COUNT TARGET
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One exchange on a new connection; false on any failure or a status that is not 200.
bool exchange(const sockaddr_un& address, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    std::string reply;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
      reply.append(chunk, static_cast<std::size_t>(n));
    ok = n == 0 && reply.rfind("HTTP/1.1 200", 0) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: connect_once SOCKET COUNT TARGET\n");
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) {
    std::fprintf(stderr, "connect_once: socket path too long\n");
    return 2;
  }
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0) {
    std::fprintf(stderr, "connect_once: COUNT must be positive\n");
    return 2;
  }
  std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  double start = now_us();
  for (long i = 0; i < count; ++i) {
    double before = now_us();
    if (!exchange(address, request)) {
      std::fprintf(stderr, "connect_once: exchange %ld failed\n", i);
      return 1;
    }
    times.push_back(now_us() - before);
  }
  double total = now_us() - start;
  std::sort(times.begin(), times.end());
  std::printf("%.0f %.0f %.0f\n", count * 1e6 / total, times[times.size() / 2],
              times[(times.size() - 1) * 99 / 100]);
  return 0;
}
