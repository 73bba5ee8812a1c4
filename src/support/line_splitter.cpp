#include "support/line_splitter.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace velora {

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t feed_at = bytes.find('\n');
    hold(bytes.substr(0, feed_at));
    if (feed_at == std::string_view::npos) return;
    bytes.remove_prefix(feed_at + 1);
    emit(true);
  }
}

void LineSplitter::finish() {
  if (!line_.empty()) emit(false);
}

void LineSplitter::hold(std::string_view piece) {
  if (piece.empty()) return;
  const std::size_t taken = std::min(piece.size(), held_limit_ - line_.size());
  line_.append(piece.substr(0, taken));
  dropped_ += piece.size() - taken;
  last_ = piece.back();
}

void LineSplitter::emit(bool ended_by_feed) {
  if (ended_by_feed && !line_.empty() && last_ == '\r') {
    if (dropped_ > 0) {
      --dropped_;
    } else {
      line_.pop_back();
    }
  }
  // Reset before the call, so that an emit that throws leaves a sound splitter.
  std::string line = std::move(line_);
  const std::size_t dropped = dropped_;
  line_ = std::string();
  dropped_ = 0;
  last_ = 0;
  emit_(line, dropped);
}

std::string bounded_entry(std::string_view held, std::size_t dropped, std::size_t limit) {
  LossyPrefix kept = lossy_utf8_prefix(held, limit);
  const std::size_t cut = held.size() - kept.consumed + dropped;
  if (cut > 0) {
    kept.text +=
        " [\xE2\x80\xA6 " + std::to_string(cut) + (cut == 1 ? " byte cut]" : " bytes cut]");
  }
  return std::move(kept.text);
}

}  // namespace velora
