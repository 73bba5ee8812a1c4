// Plays the desktop client's side of a Core address for the demo: listens on
// a Unix socket path, prints what each connecting Core says, runs until
// SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: socket_holder PATH\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 8) != 0) {
    std::perror("socket_holder");
    return 1;
  }
  std::printf("listening on %s\n", argv[1]);
  std::fflush(stdout);
  while (!stop_requested) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 200) <= 0) continue;
    int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    char buffer[512];
    ssize_t n = read(connection, buffer, sizeof buffer);
    if (n > 0) std::printf("a Core connected and said: %.*s", static_cast<int>(n), buffer);
    std::fflush(stdout);
    close(connection);
  }
  unlink(argv[1]);
  return 0;
}
