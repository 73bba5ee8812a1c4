// A client for the end-to-end test, for a bare Debian tree that has no curl:
// linked statically, it needs nothing but the kernel.
//
//   e2e_client request SOCKET METHOD TARGET [JSON_BODY]
//       One HTTP/1.1 exchange; prints the status code on the first line and
//       the body after it. Exit 0 with a reply, 2 when connecting or sending
//       fails (the system's reason on stderr), 3 when the peer closes without
//       a reply, whether before or after the request was written.
//   e2e_client listen PATH
//       Binds PATH as the calling user and listens; prints "listening" once
//       bound, then whatever the accepted connections send. Runs until killed.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int REPLY_TIMEOUT_SECONDS = 30;

bool make_address(const char* path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(address.sun_path)) return false;
  std::strcpy(address.sun_path, path);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The body of a chunked reply, or nothing if the chunks are malformed.
bool dechunk(std::string_view in, std::string& out) {
  while (true) {
    auto line_end = in.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    std::size_t size = std::strtoul(std::string(in.substr(0, line_end)).c_str(), nullptr, 16);
    in.remove_prefix(line_end + 2);
    if (size == 0) return true;
    if (in.size() < size + 2) return false;
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

int request(const char* socket_path, const char* method, const char* target, const char* body) {
  sockaddr_un address;
  if (!make_address(socket_path, address)) {
    std::fprintf(stderr, "connect: path too long\n");
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 2;
  }
  std::string message = std::string(method) + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (body != nullptr) {
    message += "Content-Type: application/json\r\nContent-Length: " + std::to_string(std::strlen(body)) + "\r\n";
  } else if (std::string_view(method) == "POST") {
    message += "Content-Length: 0\r\n";
  }
  message += "\r\n";
  if (body != nullptr) message += body;
  // A peer that closes the connection may do so before the request is
  // written or after: either way whatever it sent is read below, and a close
  // without a reply is reported as one.
  if (!write_all(fd, message) && errno != EPIPE && errno != ECONNRESET) {
    std::fprintf(stderr, "send: %s\n", std::strerror(errno));
    return 2;
  }
  ::alarm(REPLY_TIMEOUT_SECONDS);
  std::string reply;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto head_end = reply.find("\r\n\r\n");
  if (reply.empty() || head_end == std::string::npos || !reply.starts_with("HTTP/1.1 ") || reply.size() < 12) {
    std::fprintf(stderr, "closed without a reply (%zu bytes)\n", reply.size());
    return 3;
  }
  std::string status = reply.substr(9, 3);
  std::string head = lower(std::string_view(reply).substr(0, head_end));
  std::string payload = reply.substr(head_end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    if (!dechunk(payload, joined)) {
      std::fprintf(stderr, "malformed chunked reply\n");
      return 3;
    }
    payload = joined;
  }
  std::printf("%s\n", status.c_str());
  std::fwrite(payload.data(), 1, payload.size(), stdout);
  return 0;
}

int listen_on(const char* path) {
  sockaddr_un address;
  if (!make_address(path, address)) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "listen on %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::vector<pollfd> watched{{fd, POLLIN, 0}};
  char buffer[4096];
  while (true) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (std::size_t i = watched.size(); i-- > 0;) {
      if (watched[i].revents == 0) continue;
      if (i == 0) {
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) watched.push_back({connection, POLLIN, 0});
        continue;
      }
      ssize_t got = ::read(watched[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        std::fwrite(buffer, 1, static_cast<std::size_t>(got), stdout);
        std::fflush(stdout);
      } else {
        ::close(watched[i].fd);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "request" && (argc == 5 || argc == 6)) return request(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  if (mode == "listen" && argc == 3) return listen_on(argv[2]);
  std::fprintf(stderr,
               "usage: e2e_client request SOCKET METHOD TARGET [JSON_BODY]\n"
               "       e2e_client listen PATH\n");
  return 64;
}
