// The sample Core: what the demo and the default build ship beside the helper.
// It announces itself on standard error, connects to the Unix socket it is
// given, says what it does, and ends cleanly on SIGTERM.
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
