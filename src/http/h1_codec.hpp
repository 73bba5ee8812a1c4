#pragma once

#include <memory>

#include "http/codec.hpp"

namespace velora::http {

// HTTP/1.1 over one connection: persistent, one request at a time, replies in
// order. The head is parsed first and shown to the handler; at most the body
// it admits is read. A body left unread is drained when it is small and
// announced by Content-Length; otherwise the connection closes after the reply.
class H1Codec final : public Codec {
 public:
  // The largest request head (request line and fields) accepted; a larger
  // one gets 431 and the connection closes.
  static constexpr std::size_t HEAD_LIMIT = 64 * 1024;
  // The largest unread body that is read and thrown away to keep the
  // connection; a larger one closes it.
  static constexpr std::size_t DRAIN_LIMIT = 64 * 1024;

  explicit H1Codec(CodecContext context);
  ~H1Codec() override;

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
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::http
