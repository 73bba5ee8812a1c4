/*
 * Helpers for tests of HTTP replies: a comparable and printable copy of a reply, the newest log
 * line, and a temporary directory that lives as long as its object.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "http/exchange.hpp"
#include "shared/log_buffer.hpp"

namespace velora::test {

// A reply as plain values, so that a whole reply is compared and printed at once.
struct ReplyBytes {
  unsigned status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Headers are compared in sequence, so a different order or a repeated header makes two replies
  // unequal.
  bool operator==(const ReplyBytes&) const = default;
};

inline ReplyBytes bytes_of(const http::Reply& reply) {
  return ReplyBytes{reply.status, reply.headers, std::string(reply.body_bytes())};
}

// GoogleTest finds this through the namespace of ReplyBytes, so it has to stay beside the type.
inline void PrintTo(const ReplyBytes& reply, std::ostream* out) {
  *out << reply.status;
  for (const auto& [name, value] : reply.headers) *out << "\n  " << name << ": " << value;
  *out << "\n  body: " << testing::PrintToString(reply.body);
}

using Headers = std::vector<std::pair<std::string, std::string>>;
inline const Headers JSON_HEADERS = {{"content-type", "application/json"}};

// The newest log line, or nothing when the buffer is empty.
inline std::string last_log_line() {
  std::string logs = log_snapshot();
  std::size_t newline = logs.rfind('\n');
  // With "before\nafter" this gives "after". An entry that itself contains a newline yields only
  // its last part.
  return newline == std::string::npos ? logs : logs.substr(newline + 1);
}

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velora-hub-XXXXXX").string();
    // If this throws, the destructor does not run, and no directory exists to remove.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string path = file(name);
    // The stream closes here, so the content can be read as soon as the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace velora::test
