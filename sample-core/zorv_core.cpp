// The sample Core: what the demo and the default build ship beside the helper.
// It announces itself on standard error, connects to the Unix socket it is
// given, says what it does, and ends cleanly on SIGTERM.
//
// It runs with root's effective ids, so the path it connects to is only
// trusted once the peer is known: the socket's listener must run as the
// Core's real user, the owner who asked for it. The helper checks the path
// just before the start, but the path could still be swapped for a link to
// another socket before this connect; the credentials of the peer cannot.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The peer's credentials as the kernel recorded them when it listened.
bool peer_is_owner(int fd, const char* address) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    say(std::string("ZorvCore refuses ") + address +
        ": cannot read its peer's credentials: " + std::strerror(errno));
    return false;
  }
  if (peer.uid != ::getuid()) {
    say(std::string("ZorvCore refuses ") + address + ": its listener runs as uid " +
        std::to_string(peer.uid) + ", not as uid " + std::to_string(::getuid()));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  say("ZorvCore starting (pid " + std::to_string(::getpid()) + ")");
  if (argc != 2) {
    say("usage: ZorvCore SOCKET_ADDRESS");
    return 2;
  }
  // SIGTERM stays blocked except inside sigsuspend, so none is missed.
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGINT);
  ::sigprocmask(SIG_BLOCK, &term, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction action {};
  action.sa_handler = on_term;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    say(std::string("ZorvCore could not connect to ") + argv[1] + ": " + std::strerror(errno));
  } else if (!peer_is_owner(fd, argv[1])) {
    ::close(fd);
    return 1;
  } else {
    say(std::string("ZorvCore connected to ") + argv[1]);
    const char hello[] = "ZorvCore ready\n";
    (void)!::write(fd, hello, sizeof hello - 1);
  }
  while (!stop_requested) ::sigsuspend(&waiting);
  say("ZorvCore stopping on SIGTERM");
  if (fd >= 0) ::close(fd);
  return 0;
}
