/*
 * Supplies the Date text for replies and the name checks and lower-casing for header fields. A
 * date request turns the system clock into whole seconds and asks one process-wide cache, which
 * copies its text into the caller's buffer if it is for that second and otherwise formats it
 * first. The name functions keep no state and depend only on their arguments.
 */
#include "http/reply_fields.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "support/ascii.hpp"

namespace velora::http {

namespace {

constexpr std::size_t DATE_LENGTH = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"

std::size_t format_date(std::time_t seconds, char* out, std::size_t size) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // strftime's %a and %b follow the locale; HTTP dates are always English.
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int written = std::snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              DAYS[utc.tm_wday % 7], utc.tm_mday, MONTHS[utc.tm_mon % 12],
                              utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // snprintf returns the length the full text needs, even when it was cut, so the result is capped
  // at what fits before the terminator. With size 32 a normal date gives 29. A size of 0 would
  // wrap size - 1, so callers must pass at least 1.
  return written < 0 ? 0 : std::min(static_cast<std::size_t>(written), size - 1);
}

// The text of the current second, shared by every I/O thread. A sequence
// lock: readers copy without a lock and retry when a writer was at work;
// the one thread that notices a new second writes. Every shared byte is an
// atomic word, so nothing here is a data race.
class DateCache {
 public:
  // The returned view points into `storage`, so it is valid only while the caller keeps that
  // buffer unchanged.
  std::string_view read(std::time_t now, char (&storage)[32]) {
    for (;;) {
      std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        std::int64_t second = second_.load(std::memory_order_relaxed);
        std::array<std::uint64_t, WORDS> copy;
        for (std::size_t i = 0; i < WORDS; ++i) copy[i] = words_[i].load(std::memory_order_relaxed);
        // Keeps the word loads above from moving past the second look at the sequence, which could
        // otherwise miss a write that overlapped the copy.
        std::atomic_thread_fence(std::memory_order_acquire);
        // An unchanged sequence proves the copy is whole; the matching second proves it is not an
        // older date.
        if (sequence_.load(std::memory_order_relaxed) == before && second == now) {
          std::memcpy(storage, copy.data(), sizeof storage);
          return {storage, DATE_LENGTH};
        }
      }
      if (!writing_.exchange(true, std::memory_order_acquire)) {
        write(now);
        writing_.store(false, std::memory_order_release);
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  static constexpr std::size_t WORDS = 4;
  static_assert(WORDS * sizeof(std::uint64_t) == sizeof(char[32]));

  void write(std::time_t now) {
    // Another thread may have written this second between the failed read and taking the flag.
    if (second_.load(std::memory_order_relaxed) == now) return;
    char text[32] = {};
    format_date(now, text, sizeof text);
    std::array<std::uint64_t, WORDS> packed;
    std::memcpy(packed.data(), text, sizeof text);
    // The count is odd while words change and even at rest, e.g. 4, 5, 6. A reader that sees 5, or
    // 4 and then 6, tries again.
    sequence_.fetch_add(1, std::memory_order_relaxed);
    // A reader that picks up any new word will then also see the odd count.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < WORDS; ++i) words_[i].store(packed[i], std::memory_order_relaxed);
    second_.store(now, std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
  }

  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<bool> writing_{false};
  // Matches no present-day time, so the first read formats a date instead of returning the zeroed
  // words.
  std::atomic<std::int64_t> second_{-1};
  std::array<std::atomic<std::uint64_t>, WORDS> words_{};
};

DateCache DATE_CACHE;

}  // namespace

std::string_view current_http_date(char (&storage)[32]) {
  return DATE_CACHE.read(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()),
                         storage);
}

bool codec_owned_field(std::string_view name) {
  return equals_ignoring_ascii_case(name, "content-length") ||
         equals_ignoring_ascii_case(name, "transfer-encoding") ||
         equals_ignoring_ascii_case(name, "date");
}

bool connection_specific_field(std::string_view name) {
  return equals_ignoring_ascii_case(name, "connection") ||
         equals_ignoring_ascii_case(name, "keep-alive") ||
         equals_ignoring_ascii_case(name, "proxy-connection") ||
         equals_ignoring_ascii_case(name, "transfer-encoding") ||
         equals_ignoring_ascii_case(name, "upgrade");
}

void append_lower_ascii(std::string& out, std::string_view name) {
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace velora::http
