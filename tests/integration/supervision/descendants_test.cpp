// What a Core starts goes with it: a child that holds the Core's standard
// error open and shrugs off SIGTERM, in the Core's group or out of it,
// outlives neither a stop, nor the start that replaces its Core, nor the
// Core's own end, nor the shutdown, not even as a zombie; and no monitor
// thread or pipe of the helper stays behind for it.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

class CoreDescendants : public Supervision {
 protected:
  // A Core whose child keeps its standard error; returns {core, child}.
  std::pair<pid_t, pid_t> start_with_child(const std::string& name, bool child_ignores_term,
                                           std::vector<std::string> after = {},
                                           const std::string& session = SESSION) {
    const std::string child_file = "/tmp/child-" + name;
    std::vector<std::string> steps = {"fork-child " + child_file +
                                      (child_ignores_term ? " ignore-term" : "")};
    steps.insert(steps.end(), after.begin(), after.end());
    core_script(steps);
    pid_t core = start_core(session);
    std::optional<std::string> text;
    EXPECT_TRUE(eventually([&] { return (text = sandbox.read_file(child_file)).has_value(); }))
        << "no child pid from " << name;
    pid_t child = text ? static_cast<pid_t>(std::stol(*text)) : -1;
    return {core, child};
  }

  // A Core with two descendants outside its group that keep its standard
  // error: one in a session of its own that ignores SIGTERM, and a daemon.
  struct Escapees {
    pid_t core = -1, session_leader = -1, daemon = -1;
  };
  Escapees start_with_escapees(const std::string& name, std::vector<std::string> after,
                               const std::string& session = SESSION) {
    const std::string leader_file = "/tmp/leader-" + name, daemon_file = "/tmp/daemon-" + name;
    std::vector<std::string> steps = {"fork-child " + leader_file + " new-session ignore-term",
                                      "fork-child " + daemon_file + " daemon"};
    steps.insert(steps.end(), after.begin(), after.end());
    core_script(steps);
    Escapees started;
    started.core = start_core(session);
    for (auto [file, pid] : {std::pair{leader_file, &started.session_leader},
                             std::pair{daemon_file, &started.daemon}}) {
      std::optional<std::string> text;
      EXPECT_TRUE(eventually([&] { return (text = sandbox.read_file(file)).has_value(); }))
          << "no pid in " << file;
      *pid = text ? static_cast<pid_t>(std::stol(*text)) : -1;
    }
    if (started.session_leader <= 0 || started.daemon <= 0) started.core = -1;
    return started;
  }

  // Neither running nor left as a zombie: no trace of it in /proc.
  void expect_reaped(const Escapees& escapees, const char* after) {
    for (pid_t pid : {escapees.session_leader, escapees.daemon}) {
      EXPECT_EQ(state_of(pid), 0) << "process " << pid << " of Core " << escapees.core
                                  << " is still there after " << after;
    }
  }

  std::size_t helper_tasks() {
    return sandbox.list_directory("/proc/" + std::to_string(sandbox.service_pid_inside()) + "/task")
        .size();
  }

  bool gone(pid_t pid) {
    return eventually([&] { return !alive(pid); }, 5s);
  }

  // The helper's descriptor and thread counts once they stay put, after a
  // start and a stop have made what the runtime and the pool make on first use.
  std::pair<std::size_t, std::size_t> settled_counts() {
    core_script({"report /tmp/warm-up"});
    EXPECT_GT(start_core(), 0);
    EXPECT_TRUE(report("/tmp/warm-up").has_value());
    EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
    std::size_t descriptors_before = 0, tasks_before = 0;
    eventually([&] {
      std::size_t descriptors = helper_descriptors(), tasks = helper_tasks();
      bool settled = descriptors == descriptors_before && tasks == tasks_before;
      descriptors_before = descriptors;
      tasks_before = tasks;
      return settled;
    });
    return {descriptors_before, tasks_before};
  }

  void expect_counts_back_to(std::pair<std::size_t, std::size_t> before) {
    EXPECT_TRUE(eventually([&] { return helper_tasks() <= before.second; }, 20s))
        << helper_tasks() << " threads, " << before.second << " before";
    EXPECT_TRUE(eventually([&] { return helper_descriptors() == before.first; }))
        << helper_descriptors() << " descriptors, " << before.first << " before";
  }
};

TEST_F(CoreDescendants, NothingTheCoreStartedOutlivesItsRelease) {
  const auto counts_before = settled_counts();

  // A stop.
  auto [core, child] = start_with_child("stopped", true);
  ASSERT_GT(core, 0);
  ASSERT_GT(child, 0);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_TRUE(gone(child)) << "the child of a stopped Core lives on";

  // Starts that replace the running Core, whatever its session.
  pid_t previous_child = -1;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto started = start_with_child("replaced-" + std::to_string(i), i % 2 == 0, {},
                                    i % 2 == 0 ? SESSION : OTHER_SESSION);
    ASSERT_GT(started.second, 0);
    if (previous_child > 0) {
      EXPECT_TRUE(gone(previous_child)) << "a replaced Core's child lives on";
    }
    previous_child = started.second;
  }
  EXPECT_EQ(stop(OTHER_SESSION), (Answer{200, stop_body(OTHER_SESSION, true)}));
  EXPECT_TRUE(gone(previous_child));

  // A Core that ends by itself while its child holds the pipe: the monitor
  // sees the end all the same, and the child goes with the Core.
  auto [ended, orphan] = start_with_child("own-end", true, {"exit 7"});
  ASSERT_GT(ended, 0);
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(eventually([&] { return logged("Core exited on its own: exit status: 7"); }));
  EXPECT_TRUE(gone(orphan)) << "the child of a Core that ended lives on";
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));

  expect_counts_back_to(counts_before);
  EXPECT_TRUE(helper_children().empty());

  // The shutdown.
  auto [last, last_child] = start_with_child("shutdown", true);
  ASSERT_GT(last_child, 0);
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  auto status = sandbox.wait_service_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "");
  EXPECT_FALSE(alive(last));
  EXPECT_TRUE(gone(last_child)) << "a Core's child outlived the service";
}

// A descendant that left the Core's group for a session of its own, or that
// daemonised (its parent gone, so it was the helper's child while its Core
// still ran), is out of the group's reach: the helper adopted it, and ends
// and reaps it with its Core, whichever way that Core goes. Its monitor
// thread and pipe go with the Core although these descendants hold the
// pipe's other end.
TEST_F(CoreDescendants, WhatLeftTheCoresGroupGoesWithTheCoreToo) {
  const auto counts_before = settled_counts();

  // A stop: the reply comes once they are reaped.
  auto stopped = start_with_escapees("stop", {});
  ASSERT_GT(stopped.core, 0);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  expect_reaped(stopped, "a stop");
  EXPECT_TRUE(helper_children().empty());

  // A start that replaces the Core: the new Core's own daemon is the
  // helper's child too, and stays while that Core runs.
  auto replaced = start_with_escapees("replaced", {});
  ASSERT_GT(replaced.core, 0);
  auto replacing = start_with_escapees("replacing", {}, OTHER_SESSION);
  ASSERT_GT(replacing.core, 0);
  expect_reaped(replaced, "a replacing start");
  std::vector<pid_t> running;
  for (auto [pid, state] : helper_children()) running.push_back(pid);
  std::sort(running.begin(), running.end());
  std::vector<pid_t> expected = {replacing.core, replacing.daemon};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(running, expected);
  EXPECT_EQ(stop(OTHER_SESSION), (Answer{200, stop_body(OTHER_SESSION, true)}));
  expect_reaped(replacing, "a stop after a replacing start");

  // The Core's own end, seen by its monitor.
  auto ended = start_with_escapees("own-end", {"exit 5"});
  ASSERT_GT(ended.core, 0);
  EXPECT_TRUE(eventually([&] { return logged("Core exited on its own: exit status: 5"); }));
  EXPECT_TRUE(eventually([&] { return helper_children().empty(); }))
      << helper_children().size() << " children left";
  expect_reaped(ended, "the Core's own end");
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));

  expect_counts_back_to(counts_before);

  // The shutdown.
  auto last = start_with_escapees("shutdown", {});
  ASSERT_GT(last.core, 0);
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  auto status = sandbox.wait_service_exit(20s);
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "");
  expect_reaped(last, "the shutdown");
}

// A descendant that cannot be reaped in time (a tracer that never waits holds
// its end) does not hold the release beyond its limits; it is named in the
// log and tried again by the next release, even one with no Core to stop.
TEST_F(CoreDescendants, WhatCannotBeReapedInTimeIsTriedAgainByTheNextRelease) {
  auto held = start_with_escapees("traced", {});
  ASSERT_GT(held.core, 0);
  pid_t tracer = trace(held.daemon);
  ASSERT_GT(tracer, 0);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_TRUE(logged("Helper could not end 1 process a Core left behind"));
  EXPECT_EQ(state_of(held.session_leader), 0);
  EXPECT_EQ(state_of(held.daemon), 'Z') << "killed, but only its tracer may see its end";
  end_tracer(tracer);

  core_script({});
  pid_t next = start_core();
  ASSERT_GT(next, 0);
  EXPECT_EQ(state_of(held.daemon), 0) << "the start before the spawn did not reap it";
  auto children = helper_children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, next);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_TRUE(helper_children().empty());
}

// A Core that closed its standard error, as daemons do, and started a
// descendant in a session of its own (no pipe left to end) is still noticed
// when it ends, however much later: its end is logged, its descendant ended
// and the slot emptied.
TEST_F(CoreDescendants, ACoreWithoutStandardErrorIsNoticedWhenItEndsAndTakesItsEscapeeAlong) {
  core_script(
      {"close-stderr", "fork-child /tmp/escapee new-session ignore-term", "sleep 1500", "exit 4"});
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  std::optional<std::string> text;
  ASSERT_TRUE(eventually([&] { return (text = sandbox.read_file("/tmp/escapee")).has_value(); }));
  const pid_t escapee = static_cast<pid_t>(std::stol(*text));
  EXPECT_TRUE(eventually([&] { return logged("Core exited on its own: exit status: 4"); }))
      << "the Core's end went unnoticed";
  EXPECT_TRUE(gone(escapee)) << "the escapee of a Core that ended lives on";
  EXPECT_EQ(state_of(core), 0) << "the Core was left a zombie";
  EXPECT_TRUE(helper_children().empty());
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
}

// A killed descendant that its tracer holds is set aside: later releases
// only look whether it can be reaped yet, and once its tracer has gone even
// a stop with no Core to stop collects it.
TEST_F(CoreDescendants, ATracedDescendantIsSetAsideAndCollectedByAStopWithNoCore) {
  auto held = start_with_escapees("held", {});
  ASSERT_GT(held.core, 0);
  pid_t tracer = trace(held.daemon);
  ASSERT_GT(tracer, 0);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_TRUE(logged("Helper could not end 1 process a Core left behind"));
  EXPECT_EQ(state_of(held.daemon), 'Z');

  // Later Cores come and go while the tracer still holds it.
  for (int i = 0; i < 2; ++i) {
    core_script({});
    ASSERT_GT(start_core(), 0);
    EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
    EXPECT_EQ(state_of(held.daemon), 'Z');
  }

  end_tracer(tracer);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_EQ(state_of(held.daemon), 0) << "a stop with no Core left it unreaped";
  EXPECT_TRUE(helper_children().empty());
}

}  // namespace
}  // namespace velora::test
