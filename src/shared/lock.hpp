#pragma once

#include <mutex>

namespace velora {

// A process-wide value behind one mutex, created on first use and never
// destroyed: detached monitor threads may still use it while the process exits.
template <class T>
class ProcessWide {
 public:
  struct Cell {
    std::mutex mutex;
    T value;
  };
  Cell& cell() const {
    static Cell* const cell = new Cell();
    return *cell;
  }
};

// The locked value, for as long as this guard lives.
template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

// Locks a process-wide value. A holder that failed (threw) released the lock
// through its guard and left the value as it was; the next caller simply gets
// it in that state. C++ mutexes do not poison, so this is the one place that
// says the service goes on after such a failure.
template <class T>
Locked<T> lock_surviving_poison(const ProcessWide<T>& shared) {
  auto& cell = shared.cell();
  return Locked<T>(cell.mutex, cell.value);
}

}  // namespace velora
