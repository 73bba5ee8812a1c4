// The blocking pool's hand-off on its own: a submitter hands over a job and
// sleeps until the job has woken it, as an I/O thread does for each ping,
// from 1 and from 16 submitters; beside it the floor of any hand-off to
// another thread, two threads waking each other through a futex.
// Prints round trips per second, the median and 99th percentile round trip,
// and the CPU of the whole process per round trip. Asserts nothing.
// Usage: bench_pool [round trips per submitter]
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/blocking_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A one-shot signal a thread sleeps on in the kernel, as an I/O thread sleeps in epoll.
class Signal {
 public:
  void raise() {
    word_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
  }
  void wait() {
    while (word_.load(std::memory_order_acquire) == 0) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
    }
    word_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class RoundTrip>
void measure(const char* what, int submitters, int rounds, RoundTrip round_trip) {
  std::vector<std::vector<double>> latencies(submitters);
  double cpu_before = cpu_seconds();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&, s] {
      Signal back;
      latencies[s].reserve(rounds);
      for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        round_trip(back);
        latencies[s].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  double total = static_cast<double>(all.size());
  std::printf("%-40s %9.0f round trips/s   p50 %6.1f us   p99 %6.1f us   cpu %5.1f us\n", what,
              total / seconds, all[all.size() / 2], all[all.size() * 99 / 100], cpu * 1e6 / total);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50000;

  // The floor: a thread of its own per submitter, woken and waking back.
  for (int submitters : {1, 16}) {
    std::vector<std::thread> partners;
    std::vector<Signal> there(submitters);
    std::vector<Signal*> reply_to(submitters, nullptr);
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    for (int s = 0; s < submitters; ++s) {
      partners.emplace_back([&, s] {
        while (true) {
          there[s].wait();
          if (stop.load()) return;
          reply_to[s]->raise();
        }
      });
    }
    char name[64];
    std::snprintf(name, sizeof name, "futex ping-pong, %d pair%s", submitters,
                  submitters == 1 ? "" : "s");
    thread_local int mine = -1;
    measure(name, submitters, rounds, [&](Signal& back) {
      if (mine < 0) mine = next.fetch_add(1);
      reply_to[mine] = &back;
      there[mine].raise();
      back.wait();
    });
    stop = true;
    for (auto& signal : there) signal.raise();
    for (auto& partner : partners) partner.join();
    next = 0;
  }

  for (int submitters : {1, 16}) {
    velora::BlockingPool pool;
    char name[64];
    std::snprintf(name, sizeof name, "blocking pool, %d submitter%s", submitters,
                  submitters == 1 ? "" : "s");
    measure(name, submitters, rounds, [&](Signal& back) {
      pool.submit([&back] { back.raise(); }, nullptr);
      back.wait();
    });
    std::printf("%-40s %zu threads\n", "", pool.thread_count());
  }
}
