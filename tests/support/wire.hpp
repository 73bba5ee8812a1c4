#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velora::test
