#include "support/wire.hpp"

#include <charconv>

namespace velora::test {

std::string frame(std::string_view bytes) {
  std::string out;
  std::uint64_t length = bytes.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(bytes);
  return out;
}

std::uint64_t frame_length(std::string_view header) {
  std::uint64_t length = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(header.size()); ++i) {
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
  if (error != std::errc() || end != field->data() + field->size()) {
    ok_ = false;
    return std::nullopt;
  }
  return value;
}

}  // namespace velora::test
