#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velora {

// Cuts a byte stream into lines as it arrives, in pieces of any size: a line
// ends at a line feed, which is removed with one carriage return before it.
// A line of any length costs at most `limit` bytes and three more: what does
// not fit is only counted. Each line goes to `emit` with the bytes held of it
// and the count of those that were not.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string_view held, std::size_t dropped)>;
  LineSplitter(std::size_t limit, Emit emit) : held_limit_(limit + 3), emit_(std::move(emit)) {}

  void feed(std::string_view bytes);
  // The bytes after the last line feed are one more line.
  void finish();

 private:
  void hold(std::string_view piece);
  void emit(bool ended_by_feed);

  // The kept part and up to three bytes more, so that a character that
  // starts inside the kept part is there whole and a cut never turns valid
  // text into a replacement.
  const std::size_t held_limit_;
  Emit emit_;
  std::string line_;
  std::size_t dropped_ = 0;
  char last_ = 0;
};

// One log entry of a line as LineSplitter holds it: each invalid UTF-8
// sequence replaced by U+FFFD, at most the first `limit` bytes kept, cut
// between two characters, followed by how many bytes were cut:
// " [… N bytes cut]".
std::string bounded_entry(std::string_view held, std::size_t dropped, std::size_t limit);

}  // namespace velora
