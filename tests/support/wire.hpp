#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/unique_fd.hpp"

// A small length-prefixed encoding for results that a child inside the
// sandbox hands back to the test through a pipe.
namespace velora::test {

class WireWriter {
 public:
  WireWriter& add(std::string_view field);
  WireWriter& add_int(std::int64_t value);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  // Empty when the input ends or is malformed; `ok()` turns false then.
  std::optional<std::string> next();
  std::optional<std::int64_t> next_int();
  bool at_end() const { return in_.empty(); }
  bool ok() const { return ok_; }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// One field's frame: eight bytes of little-endian length, then the bytes.
std::string frame(std::string_view bytes);
// The length announced by a frame header of eight bytes.
std::uint64_t frame_length(std::string_view header);

// A close-on-exec pipe; both ends empty when it cannot be made.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe make_pipe();

// Writes every byte, through EINTR; false when the descriptor fails first.
bool write_all(int fd, std::string_view bytes);
// Appends `count` bytes to `into`; false at end of file or when the deadline
// passes first, with what did arrive appended.
bool read_exact(int fd, std::string& into, std::size_t count,
                std::chrono::steady_clock::time_point deadline);
// One frame's bytes, or nothing at end of file or past the deadline.
std::optional<std::string> read_frame(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace velora::test
