#include "http/reply_fields.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace velora::http {
namespace {

std::string date_at(std::time_t seconds) {
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);  // "C" locale
  return text;
}

// The cached text is the clock's second, in HTTP's fixed English form, from
// any thread (a stale or torn copy would show here and under TSan).
TEST(ReplyFieldsConcurrency, CurrentDateIsTheClocksSecondFromEveryThread) {
  auto check = [] {
    for (int i = 0; i < 2000; ++i) {
      // The same clock the date is read from: time() reads a coarser one,
      // which may still show the previous second.
      auto now = [] {
        return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      };
      std::time_t before = now();
      char storage[32];
      std::string date(current_http_date(storage));
      std::time_t after = now();
      if (date != date_at(before) && date != date_at(after)) return date;
    }
    return std::string();
  };
  std::vector<std::string> wrong(4);
  std::vector<std::thread> threads;
  for (auto& w : wrong) threads.emplace_back([&w, &check] { w = check(); });
  for (auto& thread : threads) thread.join();
  for (const auto& w : wrong) EXPECT_EQ(w, "");
}

}  // namespace
}  // namespace velora::http
