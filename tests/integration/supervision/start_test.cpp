// POST /start against the real helper: the checks before anything runs, the
// Core it starts, and what a failed verification or launch leaves behind.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "integration/supervision/supervision_fixture.hpp"
#include "support/journal_stand_in.hpp"

namespace velora::test {
namespace {

const Answer INVALID_ADDRESS{400, error_body("invalidRequest", "invalid Core address")};
const Answer INVALID_SESSION{400, error_body("invalidRequest", "invalid Core session ID")};
const Answer NOT_OWNERS_SOCKET{
    400, error_body("invalidRequest", "Core address is not a socket owned by the Helper owner")};

using StartChecks = Supervision;

TEST_F(StartChecks, MalformedAddressOrSessionIsRefusedFirst) {
  struct Case {
    std::string address;
    std::string session;
    Answer expected;
  };
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  const Case cases[] = {
      {"/tmp/ZorvSocket_.sock", SESSION, INVALID_ADDRESS},
      {"/tmp/ZorvSocket_12345678901.sock", SESSION, INVALID_ADDRESS},
      {"/tmp/ZorvSocket_12a.sock", SESSION, INVALID_ADDRESS},
      {"/tmp/zorvsocket_1.sock", SESSION, INVALID_ADDRESS},
      {"/tmp/ZorvSocket_1.sock/", SESSION, INVALID_ADDRESS},
      // The address is looked at first.
      {"/tmp/ZorvSocket_1.sock/", upper, INVALID_ADDRESS},
      {ADDRESS, upper, INVALID_SESSION},
      {ADDRESS, std::string(SESSION).substr(1), INVALID_SESSION},
      {ADDRESS, std::string(SESSION) + "0", INVALID_SESSION},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer(start_request_for(c.session, c.address)), c.expected)
        << c.address << " " << c.session;
  }
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(StartChecks, AddressMustBeASocketOfTheOwnersOwn) {
  ASSERT_TRUE(sandbox.make_symlink(ADDRESS, "/tmp/ZorvSocket_3.sock"));
  ASSERT_TRUE(sandbox.listen_socket("/tmp/ZorvSocket_4.sock", 0, 0));
  ASSERT_TRUE(sandbox.write_file("/tmp/ZorvSocket_5.sock", "", 0644, sandbox.owner_uid(),
                                 sandbox.owner_gid()));
  ASSERT_TRUE(sandbox.listen_socket("/tmp/ZorvSocket_6.sock", sandbox.owner_uid(), 4242));
  struct Case {
    const char* what;
    const char* address;
    Answer expected;
  };
  const Case refusals[] = {
      {"nothing there",
       "/tmp/ZorvSocket_2.sock",
       {400, error_body("invalidRequest", "No such file or directory (os error 2)")}},
      {"link to the owner's socket", "/tmp/ZorvSocket_3.sock", NOT_OWNERS_SOCKET},
      {"root's socket", "/tmp/ZorvSocket_4.sock", NOT_OWNERS_SOCKET},
      {"the owner's regular file", "/tmp/ZorvSocket_5.sock", NOT_OWNERS_SOCKET},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(answer(start_request_for(SESSION, c.address)), c.expected) << c.what;
  }
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));

  // The socket's group is not the owner's business.
  HttpResult accepted = start(SESSION, "/tmp/ZorvSocket_6.sock");
  EXPECT_TRUE(pid_of(accepted).has_value()) << accepted.status << " " << accepted.body;
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
}

// A socket only root may reach, in a directory of mode 0700, whose listener
// notes each connection it accepts in CONNECTIONS. It lives until the sandbox goes.
constexpr const char* ROOT_ONLY_SOCKET = "/run/root-only/secret.sock";
constexpr const char* ROOT_ONLY_CONNECTIONS = "/run/root-only/connections";

std::string listen_root_only(Sandbox& sandbox) {
  return sandbox.as_root([] {
    if (::mkdir("/run/root-only", 0700) != 0) return std::string("mkdir failed");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, ROOT_ONLY_SOCKET);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      return std::string("listen failed: ") + std::strerror(errno);
    }
    if (::fork() == 0) {
      while (true) {
        int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::ofstream(ROOT_ONLY_CONNECTIONS, std::ios::app) << "connected\n";
      }
    }
    return std::string();
  });
}

// The owner stops the running Core (its real uid is the owner's), so that the
// next start waits in the release; meanwhile the checked socket is swapped for
// a link to a socket only root may reach. The address is checked again after
// the release: the start is refused and no Core connects there as root.
TEST_F(StartChecks, AddressSwappedDuringTheReleaseIsRefused) {
  ASSERT_EQ(listen_root_only(sandbox), "");
  const std::string swapped = "/tmp/ZorvSocket_2.sock";
  ASSERT_TRUE(sandbox.listen_owner_socket(swapped));
  // Each Core connects to its address as soon as it runs.
  core_script({"connect", "report /tmp/running"});
  pid_t first = start_core();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(report("/tmp/running").has_value());

  std::string outcome = sandbox.as_owner([first, swapped] {
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string proc = "/proc/" + std::to_string(first) + "/";
    auto status_line = [&](const std::string& key) {
      std::ifstream status(proc + "status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return line.substr(key.size());
      }
      return std::string();
    };
    auto within = [](const std::function<bool()>& condition) {
      for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    if (::kill(first, SIGSTOP) != 0) return std::string("SIGSTOP refused");
    if (!within([&] { return status_line("State:").find('T') != std::string::npos; }))
      return std::string("the Core did not stop");
    HttpResult result;
    std::thread client([&] { result = http_request(start_request_for(SESSION, swapped)); });
    // The release has begun once the stopped Core has its SIGTERM pending.
    bool releasing = within([&] {
      std::string pending = status_line("ShdPnd:");
      return !pending.empty() && (std::stoull(pending, nullptr, 16) & signal_bit(SIGTERM)) != 0;
    });
    std::string swap_failure;
    if (::symlink(ROOT_ONLY_SOCKET, "/tmp/ZorvSocket_2.tmp") != 0 ||
        ::rename("/tmp/ZorvSocket_2.tmp", swapped.c_str()) != 0) {
      swap_failure = std::strerror(errno);
    }
    client.join();
    if (!releasing) return std::string("the start did not wait in the release");
    if (!swap_failure.empty()) return "swap failed: " + swap_failure;
    return encode(result);
  });
  HttpResult result = decode_http_result(outcome);
  ASSERT_TRUE(result.ok()) << outcome;
  EXPECT_EQ((Answer{result.status, result.body}), NOT_OWNERS_SOCKET);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(helper_children().empty());
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_FALSE(sandbox.exists(ROOT_ONLY_CONNECTIONS)) << "a Core connected to the root-only socket";
}

// The sample Core as the helper ships it: the release build pins its digest.
class StartWithTheSampleCore : public Supervision {
 protected:
  static SandboxOptions sample_core_options() {
    SandboxOptions options;
    options.helper = RELEASE_HELPER_BINARY;
    options.core_source = SAMPLE_CORE;
    return options;
  }
  StartWithTheSampleCore() : Supervision(sample_core_options()) {}
};

// The pids of processes inside whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atol(stat.c_str() + close + 4) == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// Takes the connection pending on `listener` and reads the sample Core's
// greeting from it: empty once read, else what went wrong.
std::string greeting_on(int listener) {
  const auto deadline = Clock::now() + 10s;
  auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  pollfd pending{listener, POLLIN, 0};
  if (::poll(&pending, 1, left()) != 1) return "no connection to take";
  UniqueFd taken(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!taken) return std::string("accept failed: ") + std::strerror(errno);
  std::string greeting;
  while (greeting.find('\n') == std::string::npos) {
    pollfd readable{taken.get(), POLLIN, 0};
    char buffer[64];
    ssize_t got =
        ::poll(&readable, 1, left()) == 1 ? ::read(taken.get(), buffer, sizeof buffer) : -1;
    if (got <= 0) return "no greeting, got \"" + greeting + "\"";
    greeting.append(buffer, static_cast<std::size_t>(got));
  }
  return greeting == "ZorvCore ready\n" ? "" : "greeting \"" + greeting + "\"";
}

// The owner's actor catches the new Core as early as the kernel lets it
// signal the Core (once its real uid is the owner's, before or after its
// exec) and stops it; while it is stopped, the checked socket becomes a link
// to a socket only root may reach; then the Core goes on. The Core connects
// with its real user's filesystem ids, so the kernel refuses the path and the
// root-only socket sees no connection.
TEST_F(StartWithTheSampleCore, AddressSwappedDuringTheCoresStartUpSeesNoConnection) {
  ASSERT_EQ(listen_root_only(sandbox), "");
  const pid_t helper = sandbox.service_pid_inside();
  // The helper's other child, the front, is not the owner's to signal.
  const pid_t front = sandbox.front_pid_inside();
  bool caught_before_connect = false;
  for (int round = 0; round < 5; ++round) {
    const std::string address = "/tmp/ZorvSocket_" + std::to_string(10 + round) + ".sock";
    SCOPED_TRACE(address);
    // 'e' when the Core was stopped before its connect, 'l' when it had
    // connected already (the round proves nothing then), then the reply.
    std::string outcome = sandbox.as_owner([helper, front, address] {
      curl_global_init(CURL_GLOBAL_ALL);
      int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un path{};
      path.sun_family = AF_UNIX;
      std::strcpy(path.sun_path, address.c_str());
      if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&path), sizeof path) != 0 ||
          ::listen(listener, 4) != 0) {
        return std::string("listen failed: ") + std::strerror(errno);
      }
      HttpResult result;
      std::thread client([&] { result = http_request(start_request_for(SESSION, address)); });
      pid_t core = -1;
      for (auto deadline = Clock::now() + 10s; core < 0 && Clock::now() < deadline;) {
        for (pid_t child : children_of(helper)) {
          if (child == front) continue;
          // Refused while the child still has root's real uid.
          while (::kill(child, SIGSTOP) != 0 && errno == EPERM && Clock::now() < deadline) {
          }
          if (::kill(child, 0) == 0) core = child;
        }
      }
      std::string failure;
      if (core < 0) failure = "no Core could be stopped";
      const std::string stat = "/proc/" + std::to_string(core) + "/stat";
      auto stopped = [&] {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
      };
      for (auto deadline = Clock::now() + 10s; failure.empty() && !stopped();) {
        if (Clock::now() >= deadline) failure = "the Core did not stop";
      }
      // A stop takes effect between system calls: a connect has either
      // happened or not yet begun.
      pollfd pending{listener, POLLIN, 0};
      const char caught = ::poll(&pending, 1, 0) == 0 ? 'e' : 'l';
      const std::string link = address + ".tmp";
      if (failure.empty() && (::symlink(ROOT_ONLY_SOCKET, link.c_str()) != 0 ||
                              ::rename(link.c_str(), address.c_str()) != 0)) {
        failure = std::string("swap failed: ") + std::strerror(errno);
      }
      if (core > 0) ::kill(core, SIGCONT);
      client.join();
      // A Core that connected writes its greeting next, and a write to a
      // connection whose listener has gone ends the sample Core (SIGPIPE):
      // the greeting is read before the listener closes.
      if (failure.empty() && caught == 'l') failure = greeting_on(listener);
      ::close(listener);
      if (!failure.empty()) return failure;
      return caught + encode(result);
    });
    ASSERT_TRUE(outcome.starts_with("e") || outcome.starts_with("l")) << outcome;
    HttpResult result = decode_http_result(std::string_view(outcome).substr(1));
    ASSERT_TRUE(pid_of(result).has_value()) << result.status << " " << result.body;
    const bool early = outcome[0] == 'e';
    caught_before_connect = caught_before_connect || early;

    // The Core says how its connect went.
    std::string said;
    EXPECT_TRUE(eventually([&] {
      for (const auto& entry : logs()) {
        if (entry.starts_with("ZorvCore could not connect to " + address) ||
            entry.starts_with("ZorvCore connected to " + address) ||
            entry.starts_with("ZorvCore refuses " + address)) {
          said = entry;
          return true;
        }
      }
      return false;
    }));
    EXPECT_FALSE(sandbox.exists(ROOT_ONLY_CONNECTIONS))
        << "a Core connected to the root-only socket";
    if (early) {
      EXPECT_EQ(said, "ZorvCore could not connect to " + address + ": Permission denied");
    }
    EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}))
        << (early ? "stopped before its connect" : "stopped after its connect")
        << ", the Core said: " << said;
  }
  EXPECT_TRUE(caught_before_connect) << "no round stopped the Core before its connect";
}

using CoreStart = Supervision;

TEST_F(CoreStart, CoreRunsUnderTheOwnersRealIdsWithRootsEffectiveOnes) {
  core_script({write_step("to the journal\n", "write-stdout"), "report /tmp/report"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  auto report = this->report("/tmp/report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->pid, pid);
  const std::uint32_t uid = sandbox.owner_uid(), gid = sandbox.owner_gid();
  EXPECT_EQ(report->uid, (ProcessIds{uid, 0, 0, 0}));
  EXPECT_EQ(report->gid, (ProcessIds{gid, 0, 0, 0}));
  auto helper_status =
      sandbox.read_file("/proc/" + std::to_string(sandbox.service_pid_inside()) + "/status");
  ASSERT_TRUE(helper_status.has_value());
  EXPECT_NE(helper_status->find("\nGroups:\t" + report->groups + "\n"), std::string::npos)
      << "the Core's supplementary groups differ from the helper's: " << report->groups;
  EXPECT_EQ(report->cwd, HELPER_DIR);
  EXPECT_EQ(report->argv, (std::vector<std::string>{CORE_PATH, ADDRESS}));
  EXPECT_EQ(report->descriptors, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(report->blocked, 0u);
  EXPECT_EQ(report->ignored & signal_bit(SIGPIPE), 0u);

  // Standard input and output are the helper's own, standard error a pipe.
  const std::string helper_fd = "/proc/" + std::to_string(sandbox.service_pid_inside()) + "/fd/";
  std::string links = sandbox.as_root([helper_fd] {
    std::string out;
    for (const char* fd : {"0", "1"})
      out += std::filesystem::read_symlink(helper_fd + fd).string() + "\n";
    return out;
  });
  ASSERT_EQ(report->descriptor_targets.size(), 3u);
  EXPECT_EQ(report->descriptor_targets[0] + "\n" + report->descriptor_targets[1] + "\n", links);
  EXPECT_TRUE(report->descriptor_targets[2].starts_with("pipe:")) << report->descriptor_targets[2];
  EXPECT_TRUE(eventually(
      [&] { return sandbox.service_stdout().find("to the journal\n") != std::string::npos; }));

  // What the kernel says of the process matches.
  auto status = sandbox.read_file("/proc/" + std::to_string(pid) + "/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n"), std::string::npos)
      << *status;
  EXPECT_NE(status->find("\nGid:\t" + std::to_string(gid) + "\t0\t0\t0\n"), std::string::npos)
      << *status;

  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_FALSE(alive(pid));
  // A successful start and stop say nothing in the log.
  EXPECT_TRUE(logs().empty());
}

TEST_F(CoreStart, StartReplacesAnotherSessionsCoreAfterItHasExited) {
  core_script({"term exit 0 1000", "report /tmp/first"});
  pid_t first = start_core(OTHER_SESSION);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(report("/tmp/first").has_value());
  core_script({"report /tmp/second"});

  auto began = Clock::now();
  pid_t second = start_core(SESSION);
  EXPECT_GE(Clock::now() - began, 1000ms) << "the reply came before the old Core had exited";
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(report("/tmp/second").has_value());

  EXPECT_EQ(stop(OTHER_SESSION), (Answer{409, stop_body(OTHER_SESSION, false, "sessionMismatch")}));
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(stop(SESSION), (Answer{200, stop_body(SESSION, true)}));
}

// The service's own journal entries (the monitor's and the front's),
// "PRIORITY MESSAGE [pid]" each, until `count` have come; the Core's lines
// are passed over.
std::vector<std::string> own_entries(JournalStandIn& journal, std::size_t count) {
  std::vector<std::string> found;
  while (found.size() < count) {
    auto entry = journal.next(10s);
    if (!entry) break;
    if (entry->source == "core") continue;
    found.push_back(entry->priority + " " + entry->message +
                    (entry->core_pid.empty() ? "" : " [" + entry->core_pid + "]"));
  }
  return found;
}

// The service's standard error is the journal's stream, and a stand-in for
// the journal takes its entries.
class CoreStartJournal : public Supervision {
 protected:
  CoreStartJournal() : Supervision(with_journal()) {}
};

// Each failure comes after the running Core has been released: none is left.
// GET /logs keeps what the client's reply told already to the launch
// failure's bare text; the journal tells the administrator of each, and of
// the Core the start released.
TEST_F(CoreStartJournal, FailedVerificationOrLaunchLeavesNoCoreRunning) {
  JournalStandIn journal(sandbox.service_pid());
  ASSERT_EQ(journal.failure(), "");
  const std::string double_bytes = read_host_file(CORE_DOUBLE);
  ASSERT_FALSE(double_bytes.empty());
  std::string changed = double_bytes;
  changed[changed.size() / 2] ^= 1;
  const Answer permission_denied{
      500,
      "{\"code\":\"processLaunchFailed\",\"message\":\"Permission denied (os error 13)\","
      "\"details\":{\"osError\":13}}"};
  struct Case {
    const char* what;
    std::function<::testing::AssertionResult()> break_core;
    Answer expected;
    std::vector<std::string> logged;
    std::string told;  // the journal's entry after the release's
  };
  const Case cases[] = {
      {"one byte differs",
       [&] { return sandbox.write_file(CORE_PATH, changed, 0755); },
       {409, error_body("coreVerificationFailed", "Core executable SHA256 mismatch")},
       {},
       "4 Helper refused to start the Core: Core executable SHA256 mismatch"},
      {"no Core file",
       [] { return ::testing::AssertionSuccess(); },
       {409, error_body("coreVerificationFailed", "No such file or directory (os error 2)")},
       {},
       "4 Helper refused to start the Core: No such file or directory (os error 2)"},
      {"a directory named ZorvCore",
       [&] { return sandbox.make_directory(CORE_PATH); },
       {409, error_body("coreVerificationFailed", "Is a directory (os error 21)")},
       {},
       "4 Helper refused to start the Core: Is a directory (os error 21)"},
      {"no execute permission",
       [&] { return sandbox.write_file(CORE_PATH, double_bytes, 0644); },
       permission_denied,
       {"Permission denied (os error 13)"},
       "3 Helper could not launch the Core: Permission denied (os error 13)"},
      // Root reads it, so it is the pinned build; only the exec needs a bit.
      {"mode 0000",
       [&] { return sandbox.write_file(CORE_PATH, double_bytes, 0000); },
       permission_denied,
       {"Permission denied (os error 13)"},
       "3 Helper could not launch the Core: Permission denied (os error 13)"},
  };
  core_script({"report /tmp/old"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sandbox.write_file(CORE_PATH, double_bytes, 0755));
    pid_t old = start_core(OTHER_SESSION);
    ASSERT_GT(old, 0);
    ASSERT_TRUE(report("/tmp/old").has_value());
    ASSERT_TRUE(sandbox.remove("/tmp/old"));
    // The running Core's file is replaced, not written into.
    ASSERT_TRUE(sandbox.remove(CORE_PATH));
    ASSERT_TRUE(c.break_core());
    const std::size_t logged_before = logs().size();

    EXPECT_EQ(answer(start_request_for(SESSION)), c.expected);

    EXPECT_FALSE(alive(old));
    EXPECT_EQ(stop(OTHER_SESSION), (Answer{200, stop_body(OTHER_SESSION, false, "notRunning")}));
    auto entries = logs();
    EXPECT_EQ(
        std::vector<std::string>(entries.begin() + static_cast<long>(logged_before), entries.end()),
        c.logged);
    const std::string released = "6 Helper released the Core with pid " + std::to_string(old) +
                                 " for a new start [" + std::to_string(old) + "]";
    EXPECT_EQ(own_entries(journal, 2), (std::vector<std::string>{released, c.told}));
    EXPECT_TRUE(helper_children().empty());
    if (sandbox.exists(CORE_PATH)) {
      ASSERT_TRUE(sandbox.remove(CORE_PATH));
    }
  }
}

// Two starts: the second releases the first one's Core. Neither start nor
// release is a line of GET /logs; the journal names the Core that went.
TEST_F(CoreStartJournal, CoreReplacedByAnotherStartIsToldInTheJournal) {
  JournalStandIn journal(sandbox.service_pid());
  ASSERT_EQ(journal.failure(), "");
  pid_t first = start_core(OTHER_SESSION);
  ASSERT_GT(first, 0);
  pid_t second = start_core(SESSION);
  ASSERT_GT(second, 0);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(stop(SESSION), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_EQ(
      own_entries(journal, 1),
      std::vector<std::string>{"6 Helper released the Core with pid " + std::to_string(first) +
                               " for a new start [" + std::to_string(first) + "]"});
  // A stop's release is its client's own doing: the next entry is that of a
  // ping sent after it.
  HttpRequest ping;
  ping.target = "/ping?coreSha256=" + std::string(64, '0');
  EXPECT_EQ(answer(ping).status, 409);
  EXPECT_EQ(own_entries(journal, 1),
            std::vector<std::string>{"4 Helper ping rejected a Core SHA256 mismatch"});
  for (const std::string& entry : logs()) {
    EXPECT_TRUE(entry == DEFAULT_CORE_LINE ||
                entry == "Helper ping rejected a Core SHA256 mismatch")
        << entry;
  }
}

// The service starts with a soft descriptor limit below its hard one, as
// under systemd's defaults: it raises its own, and its Core gets back the one
// the service was started with.
class DescriptorLimits : public Supervision {
 protected:
  static constexpr rlim_t STARTED_WITH = 1000;

  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own_), 0);
    if (own_.rlim_max <= STARTED_WITH) GTEST_SKIP() << "hard descriptor limit too low";
    rlimit lowered = own_;
    lowered.rlim_cur = STARTED_WITH;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Supervision::SetUp();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own_), 0);
  }

  // "soft hard" of the process's "Max open files" line.
  std::string descriptor_limits(pid_t pid) {
    auto limits = sandbox.read_file("/proc/" + std::to_string(pid) + "/limits");
    if (!limits) return "unreadable";
    std::istringstream lines(*limits);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Max open files")) continue;
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
    return "missing";
  }

  rlimit own_{};
};

TEST_F(DescriptorLimits, ServiceRaisesItsOwnAndTheCoreGetsTheOriginalBack) {
  const std::string hard = std::to_string(own_.rlim_max);
  EXPECT_EQ(descriptor_limits(sandbox.service_pid_inside()), hard + " " + hard);
  core_script({"report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  EXPECT_EQ(descriptor_limits(pid), std::to_string(STARTED_WITH) + " " + hard);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
}

// A task limit on the helper's process-id cgroup, lifted again when this goes.
class TaskLimit {
 public:
  static constexpr const char* ROOT = "/sys/fs/cgroup/pids";

  static bool available() {
    return ::access((std::string(ROOT) + "/cgroup.procs").c_str(), W_OK) == 0;
  }

  TaskLimit(pid_t pid, int tasks)
      : pid_(pid), dir_(std::string(ROOT) + "/velora-test-" + std::to_string(::getpid())) {
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "mkdir " << dir_ << ": " << std::strerror(errno);
      return;
    }
    made_ = true;
    EXPECT_TRUE(write(dir_ + "/pids.max", std::to_string(tasks)));
    EXPECT_TRUE(write(dir_ + "/cgroup.procs", std::to_string(pid_)));
  }
  ~TaskLimit() {
    if (!made_) return;
    write(std::string(ROOT) + "/cgroup.procs", std::to_string(pid_));
    if (::rmdir(dir_.c_str()) != 0)
      ADD_FAILURE() << "rmdir " << dir_ << ": " << std::strerror(errno);
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

 private:
  static bool write(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }

  pid_t pid_;
  std::string dir_;
  bool made_ = false;
};

std::size_t task_count(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

// The helper may fork the Core but create no further thread: the Core's
// monitor cannot be started, so the Core is stopped again and the start
// fails as a task.
TEST_F(CoreStart, CoreWhoseMonitorCannotBeStartedIsStoppedAgain) {
  if (!TaskLimit::available()) GTEST_SKIP() << "no writable process-id cgroup hierarchy";
  // A start and a stop leave the blocking pool with an idle thread for the next request.
  core_script({"report /tmp/warm-up"});
  ASSERT_GT(start_core(), 0);
  ASSERT_TRUE(report("/tmp/warm-up").has_value());
  ASSERT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  // The warm-up Core's monitor thread ends after the stop's reply: the count
  // that the limit is made from is the one once it has gone.
  std::size_t tasks = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t now = task_count(sandbox.service_pid());
        bool settled = now == tasks;
        tasks = now;
        if (!settled) std::this_thread::sleep_for(100ms);
        return settled;
      },
      30s))
      << "the helper's thread count did not settle";
  Answer refused;
  {
    TaskLimit limit(sandbox.service_pid(), static_cast<int>(tasks) + 1);
    refused = answer(start_request_for(SESSION));
  }
  const std::string text =
      "start Core monitor thread: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(refused, (Answer{500, error_body("internalError", "Core start task failed: " + text)}));
  EXPECT_TRUE(helper_children().empty());
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_EQ(logs(), std::vector<std::string>{text});
}

}  // namespace
}  // namespace velora::test
