#include "monitor/core/core_status.hpp"

#include <atomic>

namespace velora {

namespace {
std::atomic<CoreStatusSink> core_status_sink{nullptr};
}  // namespace

void set_core_status_sink(CoreStatusSink sink) {
  core_status_sink.store(sink, std::memory_order_release);
}

void report_core_status(pid_t core_pid) {
  if (CoreStatusSink sink = core_status_sink.load(std::memory_order_acquire)) sink(core_pid);
}

}  // namespace velora
