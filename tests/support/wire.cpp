/*
 * Turns fields into length-prefixed frames, takes them apart again, and moves raw bytes through
 * descriptors. A frame made by `frame` can be decoded in memory by WireReader or straight from a
 * pipe by `read_frame`, as both read the header with `frame_length`. A failed decode sticks: once
 * `ok_` is false, `next` returns nothing from then on.
 */
#include "support/wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace velora::test {

std::string frame(std::string_view bytes) {
  std::string out;
  std::uint64_t length = bytes.size();
  // Least significant byte first: a length of 300 goes out as 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(bytes);
  return out;
}

std::uint64_t frame_length(std::string_view header) {
  std::uint64_t length = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(header.size()); ++i) {
    // Going through unsigned char keeps a byte such as 0xF0 from being sign-extended into the
    // higher bits of the length.
    length |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  }
  return length;
}

WireWriter& WireWriter::add(std::string_view field) {
  out_ += frame(field);
  return *this;
}

WireWriter& WireWriter::add_int(std::int64_t value) { return add(std::to_string(value)); }

std::optional<std::string> WireReader::next() {
  if (!ok_ || in_.size() < 8) {
    ok_ = false;
    return std::nullopt;
  }
  std::uint64_t length = frame_length(in_.substr(0, 8));
  // The size is known to be at least 8 here, so the subtraction cannot wrap, while `8 + length`
  // could for a huge announced length.
  if (in_.size() - 8 < length) {
    ok_ = false;
    return std::nullopt;
  }
  std::string field(in_.substr(8, length));
  in_.remove_prefix(8 + length);
  return field;
}

std::optional<std::int64_t> WireReader::next_int() {
  auto field = next();
  if (!field) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(field->data(), field->data() + field->size(), value);
  // The number must fill the field: "12x" and an empty field both fail the reader.
  if (error != std::errc() || end != field->data() + field->size()) {
    ok_ = false;
    return std::nullopt;
  }
  return value;
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool read_exact(int fd, std::string& into, std::size_t count,
                std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // `into` may already hold bytes, so the goal is counted from its present size.
  const std::size_t wanted = into.size() + count;
  char buffer[65536];
  while (into.size() < wanted) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Asks for no more than is still wanted, which leaves the next frame's bytes in the pipe.
    ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, wanted - into.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

std::optional<std::string> read_frame(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string header;
  if (!read_exact(fd, header, 8, deadline)) return std::nullopt;
  std::string body;
  if (!read_exact(fd, body, frame_length(header), deadline)) return std::nullopt;
  return body;
}

}  // namespace velora::test
