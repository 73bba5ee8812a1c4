#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/exchange.hpp"

namespace velora::http::test {

// A small stand-in for the request hub, enough to drive every path of the
// codecs:
//   - an Origin, or a Host or Origin with a byte outside visible ASCII and
//     tab, is refused (403 with connection: close, 400 "invalid request header");
//   - /missing... gets 404; POST needs a Content-Length (411), at most
//     4096 (413 with connection: close), and reads exactly that many bytes;
//   - /fixed... reads exactly 4 body bytes, whatever the request announces;
//   - /slow parks the request until the test answers it from its own thread;
//   - /hold keeps the worker thread that serves it until the test lets go
//     (release_hold), then is served at once;
//   - /large is served with a body of LARGE_BODY bytes;
//   - /shared is served with shared_body(), one string for every reply;
//   - everything else is served at once with 200 and the text
//     "<method> <target> <body>";
//   - the layer's own refusals get 400 or 431 with a text naming the kind.
// Every admitted request carries a ticket naming its target; a request
// served without it gets 500 "ticket lost".
// It records every head it admits and every body it serves, and the thread
// that served each target.
class FakeHandler final : public Handler {
 public:
  struct Parked {
    RequestHead head;
    std::string body;
    Done done;
  };

  static constexpr std::size_t LARGE_BODY = 256 * 1024;
  static constexpr std::size_t SHARED_BODY = 100 * 1000;
  static const std::shared_ptr<const std::string>& shared_body();

  Admission admit(const RequestHead& head) const override;
  std::optional<Reply> serve(const RequestHead& head, Ticket ticket, std::string body,
                             const Later& later) const override;
  Reply body_read_failed() const override;
  Reply layer_refusal(LayerRefusal refusal) const override;

  std::vector<RequestHead> heads() const;
  std::vector<std::string> bodies() const;
  // Each served target with the thread it was served on, in order.
  std::vector<std::pair<std::string, std::thread::id>> served_on() const;

  // Waits until a /hold request keeps its worker thread; false on time-out.
  bool wait_holding(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Lets every /hold request, now and later, go on.
  void release_hold() const;

  // Waits until at least `count` requests are parked; false on time-out.
  bool wait_parked(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Takes the oldest parked request, if any.
  std::optional<Parked> take_parked() const;
  // Drops parked requests unanswered (test teardown).
  void drop_parked() const;

  static Reply served(const RequestHead& head, const std::string& body);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable parked_changed_;
  mutable std::vector<RequestHead> heads_;
  mutable std::vector<std::string> bodies_;
  mutable std::vector<Parked> parked_;
  mutable std::vector<std::pair<std::string, std::thread::id>> served_on_;
  mutable bool holding_ = false;
  mutable bool hold_released_ = false;
};

}  // namespace velora::http::test
