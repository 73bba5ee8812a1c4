// The sample Core: what the demo and the default build ship beside the helper.
// It announces itself on standard error, connects to the Unix socket it is
// given, says what it does, and ends cleanly on SIGTERM.
//
// It runs with root's effective ids, but the address is the owner's: the
// helper checks the path just before the start, yet the owner controls the
// Core's real uid and may stop it and swap the path for a link to another
// socket before this connect. So the Core connects with the owner's
// filesystem ids, and the kernel judges the path and the socket with the
// owner's rights; a socket the owner may not reach sees no connection. The
// credentials of the peer are checked after the connect as well: the
// socket's listener must run as the Core's real user.
#include <signal.h>
#include <sys/fsuid.h>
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

// setfsuid and setfsgid answer with the previous id whether or not they took
// the new one; a second call tells whether it was taken.
bool take_filesystem_ids(uid_t uid, gid_t gid, bool group_first) {
  auto group = [gid] {
    ::setfsgid(gid);
    return static_cast<gid_t>(::setfsgid(gid)) == gid;
  };
  auto user = [uid] {
    ::setfsuid(uid);
    return static_cast<uid_t>(::setfsuid(uid)) == uid;
  };
  return group_first ? group() && user() : user() && group();
}

// Connects to `address` with the real ids' filesystem rights (a non-zero
// fsuid also leaves the filesystem capabilities out of the effective set),
// then takes the effective ids' back. False, after a line on standard error,
// when the ids could not be changed.
bool connect_as_real_user(int fd, const char* address, int& connect_error) {
  const uid_t effective_uid = ::geteuid();
  const gid_t effective_gid = ::getegid();
  if (!take_filesystem_ids(::getuid(), ::getgid(), true)) {
    say(std::string("ZorvCore refuses ") + address +
        ": cannot take its real user's filesystem ids");
    return false;
  }
  sockaddr_un path{};
  path.sun_family = AF_UNIX;
  std::strncpy(path.sun_path, address, sizeof path.sun_path - 1);
  connect_error = ::connect(fd, reinterpret_cast<sockaddr*>(&path), sizeof path) == 0 ? 0 : errno;
  // The user's first: it brings the filesystem capabilities back.
  if (!take_filesystem_ids(effective_uid, effective_gid, false)) {
    say("ZorvCore cannot take its effective filesystem ids back");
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
  int connect_error = fd < 0 ? errno : 0;
  if (fd >= 0 && !connect_as_real_user(fd, argv[1], connect_error)) {
    ::close(fd);
    return 1;
  }
  if (connect_error != 0) {
    say(std::string("ZorvCore could not connect to ") + argv[1] + ": " +
        std::strerror(connect_error));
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
