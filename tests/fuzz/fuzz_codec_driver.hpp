#pragma once

// Drives a codec from memory the way a connection does, with a small handler
// whose answers depend on the request, so that every path of a codec is
// reachable from the fuzzer's bytes alone.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/codec.hpp"

namespace velora::http::fuzz {

class FuzzHandler final : public Handler {
 public:
  Admission admit(const RequestHead& head) const override {
    if (head.target.find('r') != std::string::npos) return reply(404, head);
    std::size_t length = 0;
    if (!head.content_lengths.empty()) {
      const std::string& text = head.content_lengths.front();
      std::from_chars(text.data(), text.data() + text.size(), length);
    }
    if (length > 8192) return reply(413, head);
    // Sometimes asks for a body of another size than announced.
    if (head.target.find('m') != std::string::npos) length += head.target.size() % 3;
    return ReadBody{length, {}};
  }

  std::optional<Reply> serve(const RequestHead& head, Ticket, std::string body,
                             const Later& later) const override {
    Reply answer = reply(200, head);
    answer.body += body;
    if (head.target.find('d') != std::string::npos) {
      deferred.emplace_back(
          [done = later(), answer = std::move(answer)]() mutable { done(std::move(answer)); });
      return std::nullopt;
    }
    return answer;
  }

  Reply body_read_failed() const override {
    Reply r;
    r.status = 400;
    r.body = "body";
    return r;
  }

  Reply layer_refusal(LayerRefusal) const override {
    Reply r;
    r.status = 400;
    r.body = "layer";
    return r;
  }

  // Replies held back, answered later from the driver's loop.
  mutable std::vector<std::function<void()>> deferred;

 private:
  static Reply reply(unsigned status, const RequestHead& head) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("content-type", "text/plain");
    if (head.target.find('c') != std::string::npos) r.headers.emplace_back("connection", "close");
    r.body = head.method + " " + head.target;
    return r;
  }
};

class Driver {
 public:
  template <class MakeCodec>
  explicit Driver(MakeCodec make_codec) : handler_(std::make_shared<FuzzHandler>()) {
    CodecContext context{
        handler_, [this] {
          return Post([this](std::function<void()> work) { posted_.push_back(std::move(work)); });
        }};
    codec_ = make_codec(std::move(context));
  }

  ~Driver() {
    // Pending work refers to the codec: drop it first.
    posted_.clear();
    handler_->deferred.clear();
  }

  Codec& codec() { return *codec_; }

  // Runs posted work and writes output until nothing changes.
  void settle() {
    for (int rounds = 0; rounds < 64; ++rounds) {
      bool moved = false;
      while (!posted_.empty()) {
        auto work = std::move(posted_.front());
        posted_.erase(posted_.begin());
        work();
        moved = true;
      }
      Output out;
      codec_->take_output(out);
      if (!out.empty()) {
        codec_->output_flushed();
        moved = true;
      }
      if (!moved) return;
    }
  }

  // Feeds the input in chunks whose sizes come from its first bytes, answers
  // held-back replies when the codec waits for them, and shuts down midway
  // when the input says so.
  void run(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return;
    std::size_t chunk = 1 + data[0] % 64;
    std::size_t shutdown_at = data[1] < 16 ? data[1] * 16 : SIZE_MAX;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    std::size_t fed = 0;
    bool shut = false;
    while (fed < input.size()) {
      settle();
      if (codec_->finished()) return;
      if (!shut && fed >= shutdown_at) {
        codec_->shutdown();
        shut = true;
        continue;
      }
      if (!codec_->wants_read()) {
        if (answer_one()) continue;
        break;
      }
      std::string_view part = input.substr(fed, chunk);
      fed += part.size();
      codec_->receive(part);
    }
    settle();
    while (answer_one()) settle();
    codec_->receive_end();
    settle();
    while (answer_one()) settle();
  }

 private:
  bool answer_one() {
    if (handler_->deferred.empty()) return false;
    auto answer = std::move(handler_->deferred.front());
    handler_->deferred.erase(handler_->deferred.begin());
    answer();
    settle();
    return true;
  }

  std::shared_ptr<FuzzHandler> handler_;
  std::vector<std::function<void()>> posted_;
  std::unique_ptr<Codec> codec_;
};

}  // namespace velora::http::fuzz
