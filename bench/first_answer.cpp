// Starts the helper as systemd would (root, group = the owner's primary
// group, the owner variables set) and times how long it takes from exec to
// the first complete answer on its socket, asked as the owner.
// Usage: first_answer SOCKET OWNER_UID OWNER_GID PROGRAM
// Prints "<pid of the helper> <milliseconds>"; the helper is left running.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One GET /logs on a fresh connection; true once a whole status line and head came back.
bool answered(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "GET /logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      std::string reply;
      char chunk[4096];
      ssize_t n;
      while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        reply.append(chunk, static_cast<std::size_t>(n));
        if (reply.find("\r\n\r\n") != std::string::npos) break;
      }
      ok = reply.rfind("HTTP/1.1 200", 0) == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: first_answer SOCKET OWNER_UID OWNER_GID PROGRAM\n");
    return 2;
  }
  const char* socket_path = argv[1];
  uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  gid_t gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  unlink(socket_path);

  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0) _exit(127);
    setenv("ZORV_HELPER_OWNER_UID", argv[2], 1);
    setenv("ZORV_HELPER_OWNER_GID", argv[3], 1);
    execl(argv[4], argv[4], static_cast<char*>(nullptr));
    _exit(127);
  }
  // The client side: only the owner's connections are answered.
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    std::perror("first_answer: drop to the owner");
    return 1;
  }
  while (!answered(socket_path)) {
    if (now_ms() - start > 5000) {
      std::fprintf(stderr, "first_answer: no answer within 5 s\n");
      std::printf("%d -1\n", pid);
      return 1;
    }
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  std::printf("%d %.2f\n", pid, now_ms() - start);
  return 0;
}
