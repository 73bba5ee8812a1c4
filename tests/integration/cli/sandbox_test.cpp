// The test sandbox itself: what the world inside looks like, who runs there,
// and that nothing of it outlives the Sandbox object.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

// Exercises the Sandbox class through its public methods, from the test process on the host. The
// tests build a sandbox, look at its files and ids, run code and programs in it, talk to the real
// service over its socket, and finally destroy it and count what is left. host_file and
// processes_in give the host's own view, against which the inside is compared. Each test makes its
// own sandboxes and asks ready() before using one, so no state passes from one test to the next.
std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Host pids of every process whose PID namespace is `ns`.
std::vector<pid_t> processes_in(const std::string& ns) {
  // Stays empty when /proc cannot be opened, so an empty result alone does not prove that the
  // namespace has no processes. The teardown test therefore also expects at least three entries
  // while the sandbox is alive.
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Names such as "self" or "meminfo" convert to 0, which leaves just the numeric process
    // directories.
    if (pid <= 0) continue;
    char link[64] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    // readlink adds no terminating zero, so the text is cut by the returned length. A process that
    // has ended meanwhile, or whose link may not be read, gives -1 and is passed over.
    ssize_t length = ::readlink(path.c_str(), link, sizeof(link) - 1);
    if (length > 0 && ns == std::string(link, static_cast<std::size_t>(length))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

TEST(Sandbox, TheWorldInsideIsLaidOutAsSystemdWouldLeaveIt) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  auto runtime = sandbox.file_info(RUNTIME_DIR);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE(runtime->is_directory());
  EXPECT_EQ(runtime->permissions(), 0755u);
  EXPECT_EQ(runtime->uid, 0u);
  // The directory belongs to root but to the owner's group, whose default is 1000 as in the ids
  // test below.
  EXPECT_EQ(runtime->gid, 1000u);
  EXPECT_EQ(sandbox.list_directory(RUNTIME_DIR), std::vector<std::string>{});
  EXPECT_EQ(sandbox.list_directory(UNIT_DIR), std::vector<std::string>{});
  EXPECT_EQ(sandbox.list_directory("/tmp"), std::vector<std::string>{});

  for (const char* dir : {"/", "/opt", HELPER_DIR}) {
    SCOPED_TRACE(dir);
    auto info = sandbox.file_info(dir);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->uid, 0u);
    // 022 selects the write bits of group and others: 0755 & 022 is 0, while 0775 & 022 would
    // leave 020.
    EXPECT_EQ(info->permissions() & 022, 0u);
  }
  EXPECT_EQ(sandbox.list_directory(HELPER_DIR), (std::vector<std::string>{"VeloraHelperService", "ZorvCore"}));
  // Copies, not links: the helper finds its Core beside /proc/self/exe.
  for (auto [inside, source] : {std::pair{HELPER_PATH, HELPER_BINARY}, std::pair{CORE_PATH, CORE_DOUBLE}}) {
    SCOPED_TRACE(inside);
    auto info = sandbox.file_info(inside);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->is_regular());
    EXPECT_EQ(info->permissions(), 0755u);
    EXPECT_EQ(info->uid, 0u);
    EXPECT_EQ(info->gid, 0u);
    // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not two whole
    // binaries.
    EXPECT_TRUE(sandbox.read_file(inside) == host_file(source)) << "the copy differs from " << source;
  }
}

TEST(Sandbox, OptionsShapeTheWorld) {
  SandboxOptions options;
  options.owner_uid = 2345;
  options.owner_gid = 3456;
  options.runtime_dir = false;
  options.core = CoreKind::Directory;
  // Mode, uid and gid all differ from one another and from the owner ids above, so a mixed-up or
  // ignored field shows in the checks below.
  options.extra_files = {{"/etc/systemd/system/zorv-helper.service", "[Unit]\n", 0600, 5, 6}};
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.ready());
  EXPECT_FALSE(sandbox.exists(RUNTIME_DIR));
  auto core = sandbox.file_info(CORE_PATH);
  ASSERT_TRUE(core.has_value());
  EXPECT_TRUE(core->is_directory());
  auto unit = sandbox.file_info(UNIT_PATH);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->permissions(), 0600u);
  EXPECT_EQ(unit->uid, 5u);
  EXPECT_EQ(unit->gid, 6u);
  EXPECT_EQ(sandbox.read_file(UNIT_PATH), "[Unit]\n");

  Sandbox without_core(SandboxOptions{.core = CoreKind::None});
  ASSERT_TRUE(without_core.ready());
  EXPECT_FALSE(without_core.exists(CORE_PATH));
  EXPECT_TRUE(without_core.exists(HELPER_PATH));
}

TEST(Sandbox, CodeRunsUnderTheGivenIdsWithoutSupplementaryGroups) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  // Returns one line of text because the as_ methods bring the result back as a string: real,
  // effective and saved uid, then the same three for the gid.
  auto ids = [] {
    uid_t r, e, s;
    gid_t gr, ge, gs;
    ::getresuid(&r, &e, &s);
    ::getresgid(&gr, &ge, &gs);
    std::ostringstream out;
    // With a size of 0 getgroups writes nothing and returns the number of supplementary groups.
    out << r << ' ' << e << ' ' << s << ' ' << gr << ' ' << ge << ' ' << gs << " groups=" << ::getgroups(0, nullptr);
    return out.str();
  };
  EXPECT_EQ(sandbox.as_owner(ids), "1000 1000 1000 1000 1000 1000 groups=0");
  EXPECT_EQ(sandbox.as_user(4242, 77, ids), "4242 4242 4242 77 77 77 groups=0");
  EXPECT_EQ(sandbox.as_root(ids), "0 0 0 0 0 0 groups=0");
  // The code runs in the sandbox's PID namespace, under our init.
  EXPECT_EQ(sandbox.as_root([] { return std::to_string(::getppid()); }), "0");
}

TEST(Sandbox, SandboxesDoNotShareTmpOrRun) {
  Sandbox first;
  Sandbox second;
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(first.write_file("/tmp/ZorvSocket_1.sock", "first"));
  ASSERT_TRUE(first.write_file("/run/zorv/marker", "first"));
  EXPECT_FALSE(second.exists("/tmp/ZorvSocket_1.sock"));
  EXPECT_FALSE(second.exists("/run/zorv/marker"));
  // Called directly in the test process, so this shows that the host did not receive the file
  // either.
  EXPECT_EQ(::access("/run/zorv/marker", F_OK), -1);
  EXPECT_NE(first.pid_namespace(), second.pid_namespace());
}

TEST(Sandbox, OwnerSocketIsListeningAndOwned) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.listen_owner_socket("/tmp/ZorvSocket_7.sock"));
  auto info = sandbox.file_info("/tmp/ZorvSocket_7.sock");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_socket());
  EXPECT_EQ(info->uid, 1000u);
  EXPECT_EQ(info->gid, 1000u);
  // The listener has to keep the connection open: after a wait of 200 ms there must be neither an
  // error nor a close from the other side.
  RawResult raw = sandbox.raw(RawRequest{.bytes = "hello", .socket_path = "/tmp/ZorvSocket_7.sock",
                                                     .timeout = 200ms});
  EXPECT_TRUE(raw.ok()) << raw.error;
  EXPECT_FALSE(raw.peer_closed);
  // A second holder cannot take the same path.
  EXPECT_FALSE(sandbox.listen_owner_socket("/tmp/ZorvSocket_7.sock"));
}

// The clients against the real service: both protocols through libcurl, and
// raw bytes for the callers the peer check turns away.
TEST(Sandbox, ClientsReachTheServiceAsTheirIds) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket(20s));
  // Both rounds use the one service started above, so the second also shows that it survived the
  // first.
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http1 ? "HTTP/1.1" : "HTTP/2");
    HttpResult logs = sandbox.http(HttpRequest{.target = "/logs", .version = version});
    ASSERT_TRUE(logs.ok()) << logs.error;
    EXPECT_GE(logs.status, 200);
    EXPECT_FALSE(logs.headers.empty());
    // A body goes out with its length and type.
    HttpResult stop = sandbox.http(HttpRequest{.method = "POST",
                                               .target = "/stop",
                                               .headers = {"Content-Type: application/json"},
                                               .body = R"({"sessionId":"0123456789abcdef0123456789abcdef"})",
                                               .version = version});
    ASSERT_TRUE(stop.ok()) << stop.error;
    // No session with this id was ever started, so the service answers that nothing was stopped
    // and repeats the id.
    EXPECT_EQ(stop.body, R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":false,"reason":"notRunning"})");
  }
  const std::string request = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Root gets past the socket's file permissions, and uid 4242 gets in through group 1000. Both
  // can connect, so it is the service that must drop them without sending a byte. With gid 4242,
  // below, the connect itself already fails with EACCES.
  for (auto [uid, gid] : {std::pair<uid_t, gid_t>{0, 0}, std::pair<uid_t, gid_t>{4242, 1000}}) {
    SCOPED_TRACE(uid);
    RawResult refused = sandbox.raw_as(uid, gid, RawRequest{.bytes = request});
    EXPECT_TRUE(refused.peer_closed);
    EXPECT_EQ(refused.received, "");
  }
  RawResult outsider = sandbox.raw_as(4242, 4242, RawRequest{.bytes = request});
  EXPECT_EQ(outsider.connect_errno, EACCES);
  // The answer counts as complete at the blank line that ends its headers. Without such a rule the
  // read would have no end to look for, since the service keeps the connection open, as the last
  // check expects.
  RawResult owner = sandbox.raw(RawRequest{.bytes = request, .complete = [](std::string_view received) {
    return received.find("\r\n\r\n") != std::string_view::npos;
  }});
  EXPECT_TRUE(owner.received.starts_with("HTTP/1.1 ")) << owner.received;
  EXPECT_FALSE(owner.peer_closed);
}

TEST(Sandbox, FailuresInsideComeBackAsText) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  std::string out;
  // The macro passes only if the statement raises exactly one non-fatal failure containing the
  // given text, and it keeps that failure from failing this test. The assignment saves the
  // returned text for the check that follows.
  EXPECT_NONFATAL_FAILURE(out = sandbox.as_root([]() -> std::string {
    ::raise(SIGKILL);
    return {};
  }),
                          "signal: 9 (SIGKILL)");
  EXPECT_TRUE(out.starts_with("sandbox: ")) << out;
  // The code never returns, so only the 300 ms limit can end the call.
  EXPECT_NONFATAL_FAILURE(out = sandbox.as_root([]() -> std::string { for (;;) ::pause(); }, 300ms),
                          "did not return within 300 ms");
  RunResult missing;
  EXPECT_NONFATAL_FAILURE(missing = sandbox.run_program({"/bin/sleep", "30"}, {}, 300ms), "did not end");
  // A program stopped at the time limit has no exit status of its own, which -1 stands for.
  EXPECT_EQ(missing.status, -1);
  RunResult run = sandbox.run_program({"/nonexistent"});
  // A failed exec is an ordinary result with status 127, as in a shell, and not a test failure
  // like the cases above.
  EXPECT_TRUE(run.exited(127));
  EXPECT_EQ(run.err, "sandbox: exec /nonexistent: No such file or directory\n");
}

TEST(Sandbox, TeardownEndsEveryProcessInside) {
  std::string ns;
  // Declared outside the block so that it outlives the sandbox. The namespace's text is saved for
  // the same reason.
  UniqueFd pinned_ns;
  {
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.ready());
    ns = sandbox.pid_namespace();
    // A daemon that left its parent behind and a service nobody stopped.
    std::string forked = sandbox.as_root([] {
      // The middle process starts a new session, forks the sleeper and exits. The sleeper has then
      // lost its parent and can be ended only through the namespace, not by following a chain of
      // children.
      pid_t child = ::fork();
      if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
          ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        }
        ::_exit(0);
      }
      return std::string("forked");
    });
    ASSERT_EQ(forked, "forked");
    ASSERT_TRUE(sandbox.start_service());
    ASSERT_TRUE(sandbox.wait_for_socket(20s));
    // Our init, the daemon and the service at least.
    EXPECT_GE(processes_in(ns).size(), 3u);
    // Held open, the namespace keeps its number: no new one can take it meanwhile.
    pinned_ns.reset(::open(("/proc/" + std::to_string(sandbox.service_pid()) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(pinned_ns.valid());
  }
  // The Sandbox was destroyed at the brace above and the list is read without waiting, so its
  // destructor must not return before the processes are gone.
  EXPECT_EQ(processes_in(ns), std::vector<pid_t>{});
}

}  // namespace
}  // namespace velora::test
