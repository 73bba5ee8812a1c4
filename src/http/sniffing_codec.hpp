#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/codec.hpp"

namespace velora::http {

// The first bytes of a connection choose its protocol: HTTP/2 once the first
// line of its connection preface, "PRI * HTTP/2.0\r\n", has arrived whole;
// HTTP/1.1 as soon as one of those bytes differs. No HTTP/1.1 request starts
// with that line, so what follows it is HTTP/2's to judge: a broken rest of
// the preface is answered with GOAWAY, not as HTTP/1.1. A whole HTTP/1.1
// request may be shorter than the line, so the choice is made byte by byte
// and never waits for more than it needs.
class SniffingCodec final : public Codec {
 public:
  static constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static constexpr std::string_view H2_PREFACE_LINE = H2_PREFACE.substr(0, 16);

  explicit SniffingCodec(CodecContext context);
  ~SniffingCodec() override;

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
  CodecContext context_;
  std::string seen_;
  // Before any byte decides, the connection is still in its opening: it ends
  // on shutdown or when the peer stops.
  bool ended_ = false;
  std::unique_ptr<Codec> chosen_;
};

}  // namespace velora::http
