// The journal is copied to only when standard error is the stream that
// JOURNAL_STREAM names; then each log line is one journal entry with its
// fields. The round trip runs in a child with a private /run, where a
// datagram socket stands in for the journal's.
#include "monitor/system/journal_forward.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/log_buffer.hpp"

namespace velora {
namespace {

// The value must be the device, a colon and the inode, in plain decimal, with nothing before,
// between or after. Signs and leading blanks have their own cases because the strtoull family
// would accept them.
TEST(JournalStream, MatchesOnlyItsOwnDeviceAndInode) {
  struct Case {
    const char* value;
    bool matches;
  };
  const Case cases[] = {
      {"2049:131", true},
      {"2049:132", false},
      {"2048:131", false},
      {"131:2049", false},
      {"2049:131x", false},
      {"2049:131:", false},
      {"2049:", false},
      {":131", false},
      {"2049", false},
      {"", false},
      {"+2049:131", false},
      {" 2049:131", false},
      {"2049 :131", false},
      {"-2049:131", false},
      {"18446744073709551616:131", false},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal_stream_matches(c.value, 2049, 131), c.matches) << '"' << c.value << '"';
  }
  // Casting -1 gives 2^64 - 1, the largest 64-bit value, which must still match; the table's last
  // case is one more and must be refused rather than wrap to 0.
  EXPECT_TRUE(journal_stream_matches("18446744073709551615:18446744073709551615",
                                     static_cast<dev_t>(-1), static_cast<ino_t>(-1)));
}

TEST(JournalStream, NoForwardingWithoutTheVariable) {
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(forward_logs_to_journal());
}

// The text form of the native protocol: one FIELD=value per line; fields
// sorted so that the comparison does not depend on their order.
std::string fields_of(const std::string& datagram) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  while (start < datagram.size()) {
    auto end = datagram.find('\n', start);
    // A last line without a line break runs to the end of the datagram; start then lands past the
    // size and the loop stops. "B=2\nA=1\n" and "B=2\nA=1" both come out as "A=1|B=2|".
    if (end == std::string::npos) end = datagram.size();
    fields.push_back(datagram.substr(start, end - start));
    start = end + 1;
  }
  std::sort(fields.begin(), fields.end());
  std::string joined;
  for (const auto& field : fields) joined += field + "|";
  return joined;
}

// Gives a descriptor's stream in the form of JOURNAL_STREAM, device and inode in decimal, or an
// empty string when fstat fails.
std::string stream_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// In the child: everything the fake journal received, or what went wrong.
std::string journal_round_trip() {
  // A mount namespace of its own needs privilege; without it the text returned here fails the
  // parent's comparison.
  if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
  // The new namespace starts with the old one's mount propagation. Making every mount private
  // first keeps the tmpfs below from spreading to the host's /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private / failed";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /run failed";
  ::mkdir("/run/systemd", 0755);
  ::mkdir("/run/systemd/journal", 0755);
  // A datagram socket keeps message boundaries, so one recv below is exactly one journal entry.
  int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  if (::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return "bind failed";

  int stderr_pipe[2];
  // Standard error becomes a pipe the child can read back. It is non-blocking so that the final
  // read of an empty pipe returns at once instead of waiting on the write end, which is still
  // open.
  if (::pipe2(stderr_pipe, O_CLOEXEC | O_NONBLOCK) != 0 || ::dup2(stderr_pipe[1], 2) < 0)
    return "pipe failed";
  const std::string stream = stream_of(2);

  // Another stream than fd 2: nothing goes to the journal.
  ::setenv("JOURNAL_STREAM", (stream + "0").c_str(), 1);
  // The appended 0 makes the inode ten times as large: "14:523" becomes "14:5230", well formed but
  // another stream.
  if (forward_logs_to_journal()) return "forwarding to a stream that is not fd 2";
  // If this line were forwarded after all, it would arrive as the first datagram and upset the
  // comparison.
  log_message("only for the buffer", LogPriority::Error);

  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  if (!forward_logs_to_journal()) return "no forwarding to fd 2's own stream";
  log_message("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning);
  log_message("Helper could not stop the managed Core: gone", LogPriority::Error, 77);
  // The percent signs must arrive as they are, which shows that the text is not used as a format
  // string.
  log_core_output("core says 100% %s", 77);

  std::string received;
  // Three datagrams for the three lines logged since forwarding began. A missing one ends the wait
  // after 10 s and returns what came before it with its index.
  for (int i = 0; i < 3; ++i) {
    pollfd ready{journal, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return received + "no datagram " + std::to_string(i);
    char buffer[4096];
    ssize_t got = ::recv(journal, buffer, sizeof buffer, 0);
    if (got < 0) return "recv failed";
    received += fields_of(std::string(buffer, static_cast<std::size_t>(got))) + "\n";
  }
  char byte;
  // An empty non-blocking pipe gives -1; a result of 0 or more means that something was written or
  // that the write end was closed.
  if (::read(stderr_pipe[0], &byte, 1) >= 0) received += "and something on standard error\n";
  return received;
}

TEST(JournalForwarding, EachLineIsOneEntryWithItsFieldsAndNothingGoesToStandardError) {
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  // The mounts, the replaced standard error and the changed environment stay in the child, so
  // later tests in this process do not see them.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string text = journal_round_trip();
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string received;
  char buffer[4096];
  ssize_t got;
  // Ends at end of file, which comes only once both write ends are closed: the parent's just
  // above, the child's when it exits.
  while ((got = ::read(result[0], buffer, sizeof buffer)) > 0)
    received.append(buffer, static_cast<std::size_t>(got));
  ::close(result[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fields stand in sorted order, each ended by a bar. Warning is priority 4, Error 3 and the
  // Core's output 6; ZORV_CORE_PID appears only where a pid was passed.
  EXPECT_EQ(received,
            "MESSAGE=Helper ping rejected a Core SHA256 mismatch|PRIORITY=4|"
            "SYSLOG_IDENTIFIER=VeloraHelperService|ZORV_SOURCE=helper|\n"
            "MESSAGE=Helper could not stop the managed Core: gone|PRIORITY=3|"
            "SYSLOG_IDENTIFIER=VeloraHelperService|ZORV_CORE_PID=77|ZORV_SOURCE=helper|\n"
            "MESSAGE=core says 100% %s|PRIORITY=6|SYSLOG_IDENTIFIER=ZorvCore|SYSLOG_PID=77|"
            "ZORV_CORE_PID=77|ZORV_SOURCE=core|\n");
}

}  // namespace
}  // namespace velora
