// The slot shared by stops, the monitor thread's exit check and the Core's
// own end, with real threads racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "monitor/core/core_monitor.hpp"
#include "monitor/core/core_stop.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr const char* SESSION = "00000000000000001111111111111111";

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Each Core ends by itself about when two stops arrive for it. Its
// end is accounted for exactly once: one stop that reaped it, or the
// monitor's exit line, never both and never neither.
TEST(CoreSlotConcurrency, CoreEndingWhileStopsArriveIsAccountedForOnce) {
  EmptySlotAfterwards empty_slot_afterwards;
  ScratchDir dir;
  // A sanitizer's runtime starts its own thread with the first thread a
  // program creates; let that happen before counting.
  std::thread([] {}).join();
  const int threads_before = thread_count();
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    static int rounds_run = 0;
    const std::string marker = "-- stop race " + std::to_string(++rounds_run) + " --";
    log_message(marker);
    pid_t pid = -1;
    {
      auto slot = lock_surviving_poison(MANAGED_CORE);
      Command command = double_command(
          dir, script({"sleep " + std::to_string(round % 3), "exit " + std::to_string(round)}));
      command.stderr_mode = Stdio::Pipe;
      auto child = spawn(command);
      ASSERT_TRUE(child.ok()) << child.error().message();
      ASSERT_TRUE(launch(child->take_stderr(), SESSION).ok());
      pid = child->pid();
      *slot = ManagedCore{SESSION, std::move(*child)};
    }
    // In odd rounds the stops come after the Core's end and race its monitor
    // for the slot; in even ones they race the end itself.
    if (round % 2 == 1) {
      ASSERT_TRUE(eventually([&] {
        char state = process_state(pid);
        return state == 'Z' || state == 0;
      }));
    }
    std::atomic<int> stopped{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 2; ++i) {
      stoppers.emplace_back([&] {
        Reply reply = stop_request(StopParams{SESSION});
        if (reply.body.find("\"stopped\":true") != std::string::npos) ++stopped;
      });
    }
    for (auto& thread : stoppers) thread.join();
    ASSERT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
        << "a monitor thread did not end";
    EXPECT_FALSE(lock_surviving_poison(MANAGED_CORE)->has_value());
    int exit_lines = 0;
    for (const auto& entry : log_entries_from(marker)) {
      if (entry == "Core exited on its own: exit status: " + std::to_string(round)) ++exit_lines;
    }
    EXPECT_EQ(stopped + exit_lines, 1) << stopped << " stops, " << exit_lines << " exit lines";
  }
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace velora
