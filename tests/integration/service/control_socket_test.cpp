// The control socket from outside: its file, the owner-only gate, start-up
// failures and what a new start does with whatever lies at the path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

constexpr const char* SOCKET = "/run/zorv/helper.sock";

HttpRequest logs_request() {
  HttpRequest request;
  request.target = "/logs";
  return request;
}

TEST(ControlSocket, FileIsRootOwnedGroupOwnerMode0660AndStaysAfterShutdown) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  auto info = sandbox.file_info(SOCKET);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_socket());
  EXPECT_EQ(info->permissions(), 0660u);
  EXPECT_EQ(info->uid, 0u);
  EXPECT_EQ(info->gid, sandbox.owner_gid());

  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  auto status = sandbox.wait_service_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_TRUE(sandbox.exists(SOCKET));
  EXPECT_EQ(sandbox.service_stderr(), "");
}

TEST(ControlSocket, WhateverLiesAtThePathIsReplacedOnStart) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  struct Case {
    const char* what;
    std::function<::testing::AssertionResult()> place;
  };
  const Case cases[] = {
      {"a socket left by a killed run", [&] {
         if (auto started = sandbox.start_service(); !started) return started;
         if (auto up = sandbox.wait_for_socket(); !up) return up;
         const pid_t front = sandbox.front_pid_inside();
         if (auto killed = sandbox.signal_service(SIGKILL); !killed) return killed;
         sandbox.wait_service_exit();
         // Its front sees the end of its channel and ends too; until it has,
         // its threads count against the account's limit, which the next
         // front would share.
         for (auto deadline = std::chrono::steady_clock::now() + 10s; front > 0;) {
           if (!sandbox.exists("/proc/" + std::to_string(front) + "/status")) break;
           if (std::chrono::steady_clock::now() >= deadline) {
             return ::testing::AssertionFailure() << "the killed service's front did not end";
           }
           std::this_thread::sleep_for(10ms);
         }
         return ::testing::AssertionSuccess();
       }},
      {"a regular file", [&] { return sandbox.write_file(SOCKET, "stale"); }},
      {"a link to an existing file", [&] {
         if (auto made = sandbox.write_file("/run/target", "kept"); !made) return made;
         return sandbox.make_symlink("/run/target", SOCKET);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.place());
    ASSERT_TRUE(sandbox.start_service());
    ASSERT_TRUE(sandbox.wait_for_socket());
    EXPECT_EQ(sandbox.http(logs_request()).status, 200);
    ASSERT_TRUE(sandbox.signal_service(SIGTERM));
    ASSERT_TRUE(sandbox.wait_service_exit());
    ASSERT_TRUE(sandbox.remove(SOCKET));
  }
  EXPECT_EQ(sandbox.read_file("/run/target"), std::optional<std::string>("kept"));
}

TEST(ControlSocket, StartUpFailuresAreReportedAndEndTheService) {
  struct Case {
    const char* what;
    bool runtime_dir;
    std::function<::testing::AssertionResult(Sandbox&)> place;
    std::string report;
  };
  const Case cases[] = {
      {"a directory at the path", true,
       [](Sandbox& s) { return s.make_directory(SOCKET); },
       "Error: remove stale /run/zorv/helper.sock\n\nCaused by:\n    Is a directory (os error 21)\n"},
      {"no runtime directory", false, [](Sandbox&) { return ::testing::AssertionSuccess(); },
       "Error: bind /run/zorv/helper.sock\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"a dangling link at the path", true,
       [](Sandbox& s) { return s.make_symlink("/run/nowhere", SOCKET); },
       "Error: bind /run/zorv/helper.sock\n\nCaused by:\n    Address already in use (os error 98)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.runtime_dir = c.runtime_dir;
    Sandbox sandbox(options);
    ASSERT_TRUE(sandbox.ready());
    ASSERT_TRUE(c.place(sandbox));
    ASSERT_TRUE(sandbox.start_service());
    auto status = sandbox.wait_service_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(sandbox.service_stderr(), c.report);
    EXPECT_EQ(sandbox.service_stdout(), "");
  }
}

TEST(ControlSocket, OnlyTheOwnerIsServed) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  RawRequest request;
  request.bytes = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  request.timeout = 5s;

  struct Peer {
    const char* who;
    uid_t uid;
    gid_t gid;
  };
  // Root passes the file mode but not the peer check; a member of the
  // owner's group likewise; an outsider is stopped by the file mode.
  for (const Peer& peer : {Peer{"root", 0, 0}, Peer{"a member of the owner's group", 1001, 1000}}) {
    SCOPED_TRACE(peer.who);
    RawResult result = sandbox.raw_as(peer.uid, peer.gid, request);
    EXPECT_EQ(result.connect_errno, 0);
    EXPECT_TRUE(result.peer_closed);
    EXPECT_EQ(result.received, "");
  }
  RawResult outsider = sandbox.raw_as(1002, 1002, request);
  EXPECT_EQ(outsider.connect_errno, EACCES);

  HttpResult owner = sandbox.http(logs_request());
  ASSERT_TRUE(owner.ok()) << owner.error;
  EXPECT_EQ(owner.status, 200);
  EXPECT_EQ(owner.body, "");  // refused peers left no line behind
}

}  // namespace
}  // namespace velora::test

namespace velora::test {
namespace {

// Short of descriptors, start-up fails with a report naming the step it
// reached, in the root process or in its front, whichever that is for this
// machine's processor count, and never crashes.
TEST(StartUp, ShortOfDescriptorsEveryStepReportsItsFailure) {
#ifdef VELORA_UNDEFINED_SANITIZER
  // Its vptr checks open a pipe to probe memory, and report false errors
  // when no descriptor is left. The normal build runs this test.
  GTEST_SKIP() << "needs free descriptors under the undefined-behaviour sanitizer";
#endif
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  const std::string tail = "\n\nCaused by:\n    Too many open files (os error 24)\n";
  // The root process's steps, then those of the front it starts, whose
  // report comes first and is followed by the root process's own.
  const std::vector<std::string> steps = {"Error: listen for SIGTERM and SIGINT", "Error: open the helper's own image",
                                          "Error: bind /run/zorv/helper.sock", "Error: make the front's channel",
                                          "Error: make the front's connections channel",
                                          "Error: start the front"};
  const std::vector<std::string> front_steps = {"Error: create helper runtime", "Error: listen for SIGTERM",
                                                "Error: listen for SIGINT"};
  const std::string front_failed = "Error: Helper front ended before it accepted: exit status: 1\n";
  int reported = 0;
  for (int limit = 4; limit <= 160 && reported >= 0; limit += 2) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    // A service that starts is ended by timeout's SIGTERM (exit status 124).
    RunResult run = sandbox.run_program(
        {"/usr/bin/timeout", "1", "/usr/bin/prlimit", "--nofile=" + std::to_string(limit), HELPER_PATH},
        {{"ZORV_HELPER_OWNER_UID", "1000"}, {"ZORV_HELPER_OWNER_GID", "1000"}}, 10s);
    if (run.exited(124)) break;  // enough descriptors: it served
    // Too few for the dynamic loader even to map the libraries: not ours yet.
    if (run.exited(127) && run.err.find("error while loading shared libraries") != std::string::npos) continue;
    ASSERT_TRUE(run.exited(1)) << describe_status(run.status) << "\n" << run.err;
    bool known = false;
    for (const auto& step : steps) known |= run.err == step + tail;
    for (const auto& step : front_steps) known |= run.err == step + tail + front_failed;
    EXPECT_TRUE(known) << run.err;
    ++reported;
  }
  EXPECT_GT(reported, 0);
}

}  // namespace
}  // namespace velora::test
