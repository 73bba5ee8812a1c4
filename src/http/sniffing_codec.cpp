#include "http/sniffing_codec.hpp"

#include <algorithm>
#include <utility>

#include "http/h1_codec.hpp"
#include "http/h2_codec.hpp"

namespace velora::http {

SniffingCodec::SniffingCodec(CodecContext context) : context_(std::move(context)) {}

SniffingCodec::~SniffingCodec() = default;

void SniffingCodec::receive(std::string_view bytes) {
  if (chosen_) {
    chosen_->receive(bytes);
    return;
  }
  if (ended_) return;
  std::size_t checked = seen_.size();
  seen_.append(bytes);
  std::size_t comparable = std::min(seen_.size(), H2_PREFACE_LINE.size());
  // Only new bytes are compared, as earlier ones already matched. "P" alone waits; a following "O"
  // differs from "R" and selects HTTP/1.1.
  bool differs = seen_.compare(checked, comparable - checked, H2_PREFACE_LINE, checked,
                               comparable - checked) != 0;
  if (differs) {
    chosen_ = std::make_unique<H1Codec>(std::move(context_));
  } else if (seen_.size() >= H2_PREFACE_LINE.size()) {
    chosen_ = std::make_unique<H2Codec>(std::move(context_));
  } else {
    return;
  }
  // Replays everything held, including bytes beyond the preface line.
  chosen_->receive(std::exchange(seen_, {}));
}

void SniffingCodec::receive_end() {
  if (chosen_) {
    chosen_->receive_end();
  } else {
    ended_ = true;
  }
}

void SniffingCodec::take_output(Output& into) {
  if (chosen_) chosen_->take_output(into);
}

void SniffingCodec::output_flushed() {
  if (chosen_) chosen_->output_flushed();
}

std::size_t SniffingCodec::pending_output() const {
  return chosen_ ? chosen_->pending_output() : 0;
}

void SniffingCodec::room_freed() {
  if (chosen_) chosen_->room_freed();
}

bool SniffingCodec::wants_read() const { return chosen_ ? chosen_->wants_read() : !ended_; }

bool SniffingCodec::finished() const { return chosen_ ? chosen_->finished() : ended_; }

void SniffingCodec::shutdown() {
  if (chosen_) {
    chosen_->shutdown();
  } else {
    ended_ = true;
  }
}

bool SniffingCodec::awaiting_handler() const { return chosen_ && chosen_->awaiting_handler(); }

bool SniffingCodec::replies_alone() const { return chosen_ && chosen_->replies_alone(); }

bool SniffingCodec::awaiting_peer() const {
  // A partial opening counts as a begun request; a silent connection does not.
  return chosen_ ? chosen_->awaiting_peer() : !ended_ && !seen_.empty();
}

}  // namespace velora::http
