#pragma once

#include <cstdint>
#include <memory>

#include "http/codec.hpp"

namespace velora::http {

// HTTP/2 with prior knowledge over one connection: a server session fed with
// the bytes that follow (and include) the connection preface. Streams run
// concurrently; each is admitted when its headers end and served once its
// admitted body is complete.
class H2Codec final : public Codec {
 public:
  // Enough for any client's parallel requests; it also bounds what one
  // connection keeps per stream, closed streams included.
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 128;
  // Complete requests taken from the peer's bytes before their replies are
  // written (see take_output()).
  static constexpr std::size_t REQUESTS_PER_BATCH = 16;
  static constexpr std::int32_t CONNECTION_WINDOW = 1'048'576;
  static constexpr std::int32_t STREAM_WINDOW = 1'048'576;
  static constexpr std::uint32_t MAX_FRAME_SIZE = 16'384;
  // The largest request head taken, as RFC 9113 measures it (every field's
  // name and value, pseudo-fields included, and 32 bytes a field): the same
  // order as HTTP/1.1's HEAD_LIMIT. It is advertised, and a larger head
  // gets the layer's 431 on its stream while the connection goes on.
  static constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 64 * 1024;

  explicit H2Codec(CodecContext context);
  ~H2Codec() override;

  void receive(std::string_view bytes) override;
  void receive_end() override;
  void take_output(Output& into) override;
  void output_flushed() override;
  std::size_t pending_output() const override;
  void room_freed() override;
  bool wants_read() const override;
  bool finished() const override;
  void shutdown() override;
  bool awaiting_handler() const override;
  bool replies_alone() const override;
  bool awaiting_peer() const override;

 private:
  // nghttp2's frames, up to a chunk (or one frame past the budget).
  void take_frames(std::string& into);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::http
