// What a Core starts goes with it: a child that holds the Core's standard
// error open and shrugs off SIGTERM outlives neither a stop, nor the start
// that replaces its Core, nor the Core's own end, nor the shutdown; and
// no monitor thread or pipe of the helper stays behind for it.
#include <gtest/gtest.h>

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
    std::vector<std::string> steps = {
        "fork-child " + child_file + (child_ignores_term ? " ignore-term" : "")};
    steps.insert(steps.end(), after.begin(), after.end());
    core_script(steps);
    pid_t core = start_core(session);
    std::optional<std::string> text;
    EXPECT_TRUE(eventually([&] { return (text = sandbox.read_file(child_file)).has_value(); }))
        << "no child pid from " << name;
    pid_t child = text ? static_cast<pid_t>(std::stol(*text)) : -1;
    return {core, child};
  }

  std::size_t helper_tasks() {
    return sandbox.list_directory("/proc/" + std::to_string(sandbox.service_pid_inside()) + "/task")
        .size();
  }

  bool gone(pid_t pid) {
    return eventually([&] { return !alive(pid); }, 5s);
  }
};

TEST_F(CoreDescendants, NothingTheCoreStartedOutlivesItsRelease) {
  // The runtime and the blocking pool make some of their descriptors and
  // threads on first use: the counts to return to are those after one start
  // and stop.
  core_script({"report /tmp/warm-up"});
  ASSERT_GT(start_core(), 0);
  ASSERT_TRUE(report("/tmp/warm-up").has_value());
  ASSERT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  std::size_t descriptors_before = 0, tasks_before = 0;
  eventually([&] {
    std::size_t descriptors = helper_descriptors(), tasks = helper_tasks();
    bool settled = descriptors == descriptors_before && tasks == tasks_before;
    descriptors_before = descriptors;
    tasks_before = tasks;
    return settled;
  });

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

  EXPECT_TRUE(eventually([&] { return helper_tasks() <= tasks_before; }, 20s))
      << helper_tasks() << " threads, " << tasks_before << " before";
  EXPECT_TRUE(eventually([&] { return helper_descriptors() == descriptors_before; }))
      << helper_descriptors() << " descriptors, " << descriptors_before << " before";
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

}  // namespace
}  // namespace velora::test
