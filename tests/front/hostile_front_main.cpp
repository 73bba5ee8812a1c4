// The helper's image with a hostile program in the front's place. In every
// role but the front's it runs the helper's own main. Started as a front, it
// takes, as root, the next case a test left in the sandbox
// (hostile_cases.hpp), enters the very sandbox a front enters, as a front
// that has been taken over would be confined, sends the ready record and the
// case's datagrams, then reads what the monitor sends until the channel ends
// and waits there for the monitor's SIGKILL, which is how the monitor ends a
// front it refuses. A case that expects replies logs each one through the
// channel (REPLY_REPORT) and ends with status 0 once they are in; one that
// never reads waits for its end straight away. With no case left it is the
// helper's own front, so that GET /logs shows what the monitor made of the
// cases.

#define main velora_helper_main
#include "main.cpp"
#undef main

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/connections.hpp"
#include "channel/records.hpp"
#include "channel/transport.hpp"
#include "front/sandbox.hpp"
#include "hostile_cases.hpp"
#include "shared/core_file.hpp"
#include "support/current_exe.hpp"
#include "support/peer_credentials.hpp"

namespace velora::test::hostile {
namespace {

// Where the fields of a start record lie (channel/records.hpp).
constexpr std::size_t ADDRESS_LENGTH_AT = 1 + 8;
constexpr std::size_t ADDRESS_AT = ADDRESS_LENGTH_AT + 1;
constexpr std::size_t STOP_SESSION_AT = 1 + 8;

struct Case {
  // What the front sends after its ready record, one datagram each.
  std::vector<std::string> datagrams;
  // The first datagram carries this many descriptors (the listener's) as
  // control data.
  int descriptors = 0;
  // Replies to report before the front ends by itself; 0: it waits for the
  // monitor to end it.
  std::size_t replies = 0;
  // False: the front never reads what the monitor sends.
  bool reads = true;
  // True: after its datagrams the front takes one connection the monitor
  // hands it, logs its peer, passes every descriptor it holds over it and
  // ends.
  bool passes_descriptors = false;
  // Written to standard output and standard error, once in the sandbox.
  std::string stdout_text{};
  std::string stderr_text{};
  // Closes its end of the channel once its datagrams are sent, and waits
  // for the monitor to end it: nothing the monitor sent is left unread by a
  // front that has gone.
  bool closes = false;
};

[[noreturn]] void fail(const std::string& why) {
  std::string line = "hostile front: " + why + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(1);
}

std::string encoded(Result<std::string> record) {
  if (!record) fail("a case's record does not encode: " + record.error().message());
  return std::move(*record);
}

std::string start(std::uint64_t id, const std::string& address) {
  return encoded(channel::encode(channel::StartRecord{id, address, CASE_SESSION}));
}

// A start record whose address field holds `address` with its true length,
// zero-padded: well-formed in all but what the address says.
std::string start_naming(std::string_view address) {
  std::string record = start(1, "/tmp/ZorvSocket_1.sock");
  record[ADDRESS_LENGTH_AT] = static_cast<char>(address.size());
  record.replace(
      ADDRESS_AT, channel::CORE_ADDRESS_CAPACITY,
      std::string(address) + std::string(channel::CORE_ADDRESS_CAPACITY - address.size(), '\0'));
  return record;
}

std::string log_line(std::string text) {
  return encoded(channel::encode(channel::LogRecord{channel::Priority::Info, std::move(text)}));
}

std::optional<Case> case_named(std::string_view name) {
  const std::string valid_start = start(1, "/tmp/ZorvSocket_1.sock");
  if (name == "truncated") return Case{{valid_start.substr(0, valid_start.size() - 1)}};
  if (name == "oversized") {
    std::string record(channel::MAX_RECORD_SIZE + 1, 'x');
    record[0] = static_cast<char>(channel::RecordType::Log);
    return Case{{record}};
  }
  if (name == "unknown_type") {
    std::string record = valid_start;
    record[0] = 9;
    return Case{{record}};
  }
  if (name == "reply_record") {
    return Case{{encoded(channel::encode(channel::ReplyRecord{
        1, 200, channel::ContentType::Json, "{\"sessionId\":\"x\",\"pid\":1}"}))}};
  }
  // Records that are sound but for what comes with them: accepted, they
  // would show in the log.
  if (name == "descriptor") return Case{{log_line("Hostile front sent a descriptor")}, 1};
  if (name == "descriptors") return Case{{log_line("Hostile front sent descriptors")}, 3};
  // The Core would connect, with root's effective ids, to the helper's own socket.
  if (name == "control_socket_address") return Case{{start_naming("/run/zorv/helper.sock")}};
  if (name == "address_length") {
    std::string record = valid_start;
    record[ADDRESS_LENGTH_AT] = static_cast<char>(200);
    return Case{{record}};
  }
  // A valid address with more of a path hidden behind its length.
  if (name == "address_padding") {
    std::string record = start_naming("/tmp/ZorvSocket_1.sock");
    record.replace(ADDRESS_AT + 22, 3, "/..");
    return Case{{record}};
  }
  if (name == "bad_session") {
    std::string record = encoded(channel::encode(channel::StopRecord{1, CASE_SESSION}));
    for (std::size_t at = STOP_SESSION_AT; at < record.size(); ++at) {
      record[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(record[at])));
    }
    return Case{{record}};
  }
  // A line that would forge a second one in the journal and in GET /logs.
  if (name == "log_line_feed") {
    return Case{{log_line("Hostile front says\nHelper front ended: exit status: 0")}};
  }
  // Characters a terminal or the journal reads as more than text.
  if (name == "log_escape") return Case{{log_line("Hostile front says \x1B[2J")}};
  if (name == "log_vertical_tab") return Case{{log_line("Hostile front says\vmore")}};
  if (name == "log_line_separator") return Case{{log_line("Hostile front says\u2028more")}};
  // Lines as the journal's stream would read them, at emergency and error.
  if (name == "forged_streams") {
    Case forged;
    forged.stdout_text = std::string(FORGED_STDOUT) + "\n";
    forged.stderr_text = std::string(FORGED_STDERR) + "\nHostile front \x1B[31mred\n";
    forged.datagrams.push_back(log_line("Hostile front wrote its streams"));
    forged.closes = true;
    return forged;
  }
  if (name == "log_flood") {
    Case flood;
    const std::string line(channel::LOG_TEXT_CAPACITY, FLOOD_FILL);
    for (std::size_t i = 0; i < FLOOD_LINES; ++i) flood.datagrams.push_back(log_line(line));
    flood.closes = true;
    return flood;
  }
  if (name == "second_ready") return Case{{encoded(channel::encode(channel::ReadyRecord{}))}};
  // Stops whose replies are never read: they count until the channel has
  // taken them, far fewer than these.
  if (name == "unread_replies") {
    Case unread;
    unread.reads = false;
    for (std::uint64_t id = 1; id <= 16 * channel::MAX_REQUESTS_IN_FLIGHT; ++id) {
      unread.datagrams.push_back(
          encoded(channel::encode(channel::StopRecord{id, OTHER_CASE_SESSION})));
    }
    return unread;
  }
  if (name == "stranger_socket") return Case{{start(1, STRANGER_ADDRESS)}, 0, 1};
  if (name == "pass_descriptors") {
    Case passing;
    passing.passes_descriptors = true;
    return passing;
  }
  // As many starts as a front may have in flight, never read: the front
  // then waits for the test to end it, its starts with the monitor.
  if (name == "flood_to_the_bound") {
    Case flood;
    flood.reads = false;
    for (std::uint64_t id = 1; id <= channel::MAX_REQUESTS_IN_FLIGHT; ++id) {
      flood.datagrams.push_back(start(id, FLOOD_ADDRESS));
    }
    return flood;
  }
  if (name == "flood") {
    Case flood;
    for (std::uint64_t id = 1; id <= channel::MAX_REQUESTS_IN_FLIGHT + 1; ++id) {
      flood.datagrams.push_back(start(id, FLOOD_ADDRESS));
    }
    return flood;
  }
  return std::nullopt;
}

// As root, before anything else: the case this front plays, if any, and
// the count of fronts advanced. Without the test's directory there is none.
std::optional<std::string> take_case() {
  unsigned long started = 0;
  if (std::ifstream count(STARTED_PATH); count) count >> started;
  const std::string next = std::string(STARTED_PATH) + ".next";
  if (std::ofstream out(next, std::ios::trunc); !(out << started + 1)) return std::nullopt;
  if (std::rename(next.c_str(), STARTED_PATH) != 0) return std::nullopt;
  std::ifstream cases(CASES_PATH);
  std::string line;
  for (unsigned long at = 0; std::getline(cases, line); ++at) {
    if (at == started) return line;
  }
  return std::nullopt;
}

// The plan the helper's front enters with: its two descriptors, the Core's
// directory. It runs one thread, so it may start none.
front::SandboxPlan front_plan() {
  auto helper = current_exe();
  if (!helper) fail("find the helper's own path: " + helper.error().message());
  auto core = core_path_beside(*helper);
  if (!core) fail(core.error().message());
  auto owner = owner_from_env();
  if (!owner) fail(owner.error().message());
  return {channel::HANDED_CONNECTIONS, channel::HANDED_CHANNEL, 0, {parent_directory(*core)}, *owner};
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) fail(std::string("write a stream: ") + std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void wait_to_be_killed() {
  while (true) ::poll(nullptr, 0, -1);
}

// One datagram, with `descriptors` copies of the connections channel beside it. A
// channel the monitor has ended leaves the front to wait for its end.
void send_datagram(std::string_view bytes, int descriptors) {
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  if (descriptors > 0) {
    const std::size_t size = static_cast<std::size_t>(descriptors) * sizeof(int);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(size);
    for (int i = 0; i < descriptors; ++i) {
      const int fd = channel::HANDED_CONNECTIONS;
      std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  while (::sendmsg(channel::HANDED_CHANNEL, &message, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) wait_to_be_killed();
    fail(std::string("send a datagram: ") + std::strerror(errno));
  }
}

[[noreturn]] void read_until_end(const Case& played) {
  std::string buffer;
  std::size_t replies = 0;
  while (true) {
    auto received = channel::receive_record(channel::HANDED_CHANNEL, buffer);
    if (!received || !*received) wait_to_be_killed();
    auto record = channel::read_monitor_record(**received);
    if (!record) fail("the monitor sent a record it never would: " + record.error().message());
    const auto* reply = std::get_if<channel::ReplyRecord>(&*record);
    if (reply == nullptr) continue;  // a line of the log buffer
    send_datagram(log_line(REPLY_REPORT + std::to_string(reply->request_id) + ": " +
                           std::to_string(reply->status) + " " + reply->body),
                  0);
    if (++replies == played.replies) ::_exit(0);
  }
}

// The first connection the monitor hands over: its peer logged, then every
// descriptor this front holds (the two channels and the connection itself)
// sent over it, as code that took the front over would pass them on.
[[noreturn]] void pass_descriptors() {
  UniqueFd connection;
  while (!connection) {
    pollfd readable{channel::HANDED_CONNECTIONS, POLLIN, 0};
    ::poll(&readable, 1, -1);
    auto handed = channel::receive_connection(channel::HANDED_CONNECTIONS);
    if (!handed) fail("take a connection: " + handed.error().message());
    if (handed->kind == channel::Handed::Kind::End) wait_to_be_killed();
    connection = std::move(handed->connection);
  }
  auto uid = peer_uid(connection.get());
  send_datagram(log_line(TOOK_CONNECTION + (uid ? std::to_string(*uid) : std::string("?"))), 0);
  std::vector<int> held;
  for (int fd = 3; fd < 64; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) held.push_back(fd);
  }
  const std::string text = std::to_string(held.size());
  iovec vector{const_cast<char*>(text.data()), text.size()};
  std::vector<char> control(CMSG_SPACE(held.size() * sizeof(int)));
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(held.size() * sizeof(int));
  std::memcpy(CMSG_DATA(header), held.data(), held.size() * sizeof(int));
  if (::sendmsg(connection.get(), &message, MSG_NOSIGNAL) < 0) {
    fail(std::string("pass the descriptors: ") + std::strerror(errno));
  }
  send_datagram(log_line(PASSED_DESCRIPTORS), 0);
  ::_exit(0);
}

[[noreturn]] void play(const std::string& name) {
  auto played = case_named(name);
  if (!played) fail("no case " + name);
  if (auto entered = front::enter_front_sandbox(front_plan()); !entered) {
    fail("enter the front's sandbox: " + entered.error().message());
  }
  send_datagram(encoded(channel::encode(channel::ReadyRecord{})), 0);
  write_all(STDOUT_FILENO, played->stdout_text);
  write_all(STDERR_FILENO, played->stderr_text);
  bool first = true;
  for (const std::string& datagram : played->datagrams) {
    send_datagram(datagram, first ? played->descriptors : 0);
    first = false;
  }
  if (played->passes_descriptors) pass_descriptors();
  if (played->closes) {
    ::shutdown(channel::HANDED_CHANNEL, SHUT_WR);
    wait_to_be_killed();
  }
  if (!played->reads) wait_to_be_killed();
  read_until_end(*played);
}

}  // namespace
}  // namespace velora::test::hostile

int main(int argc, char** argv) {
  if (argc <= 1 && velora::channel::started_as_front()) {
    if (auto name = velora::test::hostile::take_case()) velora::test::hostile::play(*name);
  }
  return velora_helper_main(argc, argv);
}
