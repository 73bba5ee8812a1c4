// A Core that uses what the service gives a Core in TUN mode, for the
// end-to-end test of the packaged service: it reports its ids and effective
// capabilities, creates a TUN interface and brings it up, adds an address and
// a route over netlink, opens an IPv6 socket, writes and removes a file under
// /etc, and connects to the owner's socket with the owner's filesystem ids
// (so that a path swapped for a link to a socket only root may reach is
// refused by the kernel, as a real Core must do). One line on standard error per
// result ("tun_core WHAT: ok" or "tun_core WHAT: failed: REASON"), then
// "tun_core ready". On SIGTERM it removes what it made and exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr const char* INTERFACE = "zorvtun0";
constexpr const char* ADDRESS = "10.213.7.1";
constexpr int ADDRESS_PREFIX = 24;
constexpr const char* ROUTE = "10.213.8.0";
constexpr int ROUTE_PREFIX = 24;
constexpr const char* ETC_PROBE = "/etc/zorv-tun-core.probe";

void say(const std::string& line) {
  std::string text = "tun_core " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

std::string failure(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// Reports one result; `error` 0 is success.
bool report(const std::string& what, int error) {
  say(what + (error == 0 ? ": ok" : ": failed: " + failure(error)));
  return error == 0;
}

std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      auto value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// One rtnetlink request, answered by its acknowledgement: 0 or the errno.
class Netlink {
 public:
  Netlink() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  int open_error() const { return fd_ < 0 ? errno : 0; }

  struct Request {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    };
    char attributes[256];
  };

  static Request make(unsigned short type, unsigned short flags, std::size_t body) {
    Request request;
    std::memset(&request, 0, sizeof request);
    request.header.nlmsg_len = NLMSG_LENGTH(body);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    return request;
  }

  static void add_attribute(Request& request, unsigned short type, const void* data,
                            std::size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(size);
    std::memcpy(RTA_DATA(attribute), data, size);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }

  int exchange(Request& request) {
    request.header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return errno;
    }
    char reply[8192];
    while (true) {
      ssize_t got = ::recv(fd_, reply, sizeof reply, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      for (auto* header = reinterpret_cast<nlmsghdr*>(reply);
           NLMSG_OK(header, static_cast<unsigned>(got)); header = NLMSG_NEXT(header, got)) {
        if (header->nlmsg_seq != sequence_ || header->nlmsg_type != NLMSG_ERROR) continue;
        return -static_cast<nlmsgerr*>(NLMSG_DATA(header))->error;
      }
    }
  }

 private:
  int fd_;
  unsigned sequence_ = 0;
};

int set_link_up(Netlink& netlink, int index) {
  auto request = Netlink::make(RTM_NEWLINK, 0, sizeof(ifinfomsg));
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = index;
  request.link.ifi_flags = IFF_UP;
  request.link.ifi_change = IFF_UP;
  return netlink.exchange(request);
}

int add_address(Netlink& netlink, int index) {
  auto request = Netlink::make(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
  request.address.ifa_family = AF_INET;
  request.address.ifa_prefixlen = ADDRESS_PREFIX;
  request.address.ifa_scope = RT_SCOPE_UNIVERSE;
  request.address.ifa_index = static_cast<unsigned>(index);
  in_addr address;
  ::inet_pton(AF_INET, ADDRESS, &address);
  Netlink::add_attribute(request, IFA_LOCAL, &address, sizeof address);
  Netlink::add_attribute(request, IFA_ADDRESS, &address, sizeof address);
  return netlink.exchange(request);
}

int change_route(Netlink& netlink, int index, bool add) {
  auto request = add ? Netlink::make(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg))
                     : Netlink::make(RTM_DELROUTE, 0, sizeof(rtmsg));
  request.route.rtm_family = AF_INET;
  request.route.rtm_dst_len = ROUTE_PREFIX;
  request.route.rtm_table = RT_TABLE_MAIN;
  request.route.rtm_protocol = RTPROT_STATIC;
  request.route.rtm_scope = RT_SCOPE_LINK;
  request.route.rtm_type = RTN_UNICAST;
  in_addr destination;
  ::inet_pton(AF_INET, ROUTE, &destination);
  Netlink::add_attribute(request, RTA_DST, &destination, sizeof destination);
  std::uint32_t interface = static_cast<std::uint32_t>(index);
  Netlink::add_attribute(request, RTA_OIF, &interface, sizeof interface);
  return netlink.exchange(request);
}

int create_tun(int tun) {
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, INTERFACE, IFNAMSIZ - 1);
  return ::ioctl(tun, TUNSETIFF, &request) == 0 ? 0 : errno;
}

// Reports the write, and the removal of whatever file the attempt left.
void write_and_remove_probe() {
  const std::string written = std::string("write ") + ETC_PROBE;
  int fd = ::open(ETC_PROBE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(written, errno);
    return;
  }
  const char text[] = "written by tun_core\n";
  ssize_t wrote = ::write(fd, text, sizeof text - 1);
  report(written, wrote == static_cast<ssize_t>(sizeof text - 1) ? 0 : wrote < 0 ? errno : EIO);
  ::close(fd);
  report(std::string("remove ") + ETC_PROBE, ::unlink(ETC_PROBE) == 0 ? 0 : errno);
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

// The connect runs with the real ids' filesystem rights (a non-zero fsuid
// leaves the filesystem capabilities out of the effective set); `restored`
// tells whether the effective ids' were taken back after it.
int connect_owner(const char* path, int& fd, bool& restored) {
  restored = true;
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const uid_t effective_uid = ::geteuid();
  const gid_t effective_gid = ::getegid();
  if (!take_filesystem_ids(::getuid(), ::getgid(), true)) {
    restored = take_filesystem_ids(effective_uid, effective_gid, false);
    return EPERM;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  // The user's first: it brings the filesystem capabilities back.
  restored = take_filesystem_ids(effective_uid, effective_gid, false);
  if (error != 0) return error;
  const char hello[] = "tun_core ready\n";
  return ::write(fd, hello, sizeof hello - 1) == static_cast<ssize_t>(sizeof hello - 1) ? 0 : errno;
}

}  // namespace

int main(int argc, char** argv) {
  say("starting (pid " + std::to_string(::getpid()) + ")");
  if (argc != 2) {
    say("usage: tun_core SOCKET_ADDRESS");
    return 2;
  }
  // SIGTERM stays blocked until it is waited for, so none is missed.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);

  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  ::getresuid(&ruid, &euid, &suid);
  ::getresgid(&rgid, &egid, &sgid);
  say("ids: uid " + std::to_string(ruid) + " " + std::to_string(euid) + " " + std::to_string(suid) +
      " gid " + std::to_string(rgid) + " " + std::to_string(egid) + " " + std::to_string(sgid));
  say("CapEff: " + status_field("CapEff"));

  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  report("open /dev/net/tun", tun < 0 ? errno : 0);
  bool created = tun >= 0 && report(std::string("create ") + INTERFACE, create_tun(tun));
  int index = created ? static_cast<int>(::if_nametoindex(INTERFACE)) : 0;

  Netlink netlink;
  bool routed = false;
  if (report("open netlink", netlink.open_error()) && index > 0) {
    report(std::string("link up ") + INTERFACE, set_link_up(netlink, index));
    report(std::string("address ") + ADDRESS + "/" + std::to_string(ADDRESS_PREFIX),
           add_address(netlink, index));
    routed = report(std::string("route ") + ROUTE + "/" + std::to_string(ROUTE_PREFIX),
                    change_route(netlink, index, true));
  }

  int inet6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  report("socket AF_INET6", inet6 < 0 ? errno : 0);
  if (inet6 >= 0) ::close(inet6);

  write_and_remove_probe();

  int owner = -1;
  bool restored = true;
  report(std::string("connect ") + argv[1], connect_owner(argv[1], owner, restored));
  if (!restored) {
    say("filesystem ids: failed: cannot take the effective ids back");
    return 1;
  }
  say("ready");

  int signal = 0;
  ::sigwait(&term, &signal);
  say("stopping on SIGTERM");
  if (routed)
    report(std::string("remove route ") + ROUTE + "/" + std::to_string(ROUTE_PREFIX),
           change_route(netlink, index, false));
  if (tun >= 0) {
    // A TUN interface that is not persistent goes with its last descriptor.
    ::close(tun);
    if (created)
      report(std::string("remove ") + INTERFACE, ::if_nametoindex(INTERFACE) == 0 ? 0 : EEXIST);
  }
  if (owner >= 0) ::close(owner);
  return 0;
}
