#include "fake_handler.hpp"

#include <algorithm>
#include <charconv>

namespace velora::http::test {

namespace {

Reply reply(unsigned status, std::string body, bool close = false) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain");
  if (close) r.headers.emplace_back("connection", "close");
  r.body = std::move(body);
  return r;
}

// An absent field passes, so only one that was really sent can lead to the 400.
bool plain_visible(const std::optional<std::string>& value) {
  if (!value) return true;
  return std::all_of(value->begin(), value->end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

std::optional<std::size_t> content_length(const RequestHead& head) {
  if (head.content_lengths.empty()) return std::nullopt;
  // Only the first value is read: a request that repeats "3" twice has length 3.
  const std::string& text = head.content_lengths.front();
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Admission FakeHandler::admit(const RequestHead& head) const {
  {
    std::lock_guard lock(mutex_);
    // Recorded before any decision, so `heads` also lists refused requests.
    heads_.push_back(head);
  }
  // Checked ahead of the Origin refusal: an Origin holding byte 0x80 gets 400, not 403.
  if (!plain_visible(head.origin) || !plain_visible(head.host)) {
    return reply(400, "invalid request header");
  }
  if (head.origin) return reply(403, "forbidden", true);
  if (head.target.starts_with("/missing")) return reply(404, "not found");
  Ticket ticket{7, 0, "ticket " + head.target};
  // Comes before the length checks, so even a POST without Content-Length is admitted here.
  if (head.target.starts_with("/fixed")) return ReadBody{4, std::move(ticket)};
  if (head.method == "POST") {
    auto length = content_length(head);
    if (!length) return reply(411, "length required");
    if (*length > 4096) return reply(413, "too large", true);
    return ReadBody{*length, std::move(ticket)};
  }
  return ReadBody{0, std::move(ticket)};
}

std::optional<Reply> FakeHandler::serve(const RequestHead& head, Ticket ticket, std::string body,
                                        const Later& later) const {
  {
    std::lock_guard lock(mutex_);
    bodies_.push_back(body);
    served_on_.emplace_back(head.target, std::this_thread::get_id());
  }
  if (ticket.kind != 7 || ticket.text != "ticket " + head.target) return reply(500, "ticket lost");
  if (head.target.starts_with("/hold")) {
    std::unique_lock lock(mutex_);
    holding_ = true;
    parked_changed_.notify_all();
    parked_changed_.wait(lock, [&] { return hold_released_; });
    holding_ = false;
  }
  if (head.target.starts_with("/slow")) {
    Done done = later();
    std::lock_guard lock(mutex_);
    parked_.push_back({head, std::move(body), std::move(done)});
    parked_changed_.notify_all();
    return std::nullopt;
  }
  Reply answer = served(head, body);
  if (head.target.starts_with("/large")) answer.body.resize(LARGE_BODY, 'L');
  if (head.target.starts_with("/shared")) {
    answer.body.clear();
    answer.shared_body = shared_body();
  }
  return answer;
}

const std::shared_ptr<const std::string>& FakeHandler::shared_body() {
  static const auto body = [] {
    std::string text;
    for (int i = 0; text.size() < SHARED_BODY; ++i) text += "shared " + std::to_string(i) + "\n";
    text.resize(SHARED_BODY);
    return std::make_shared<const std::string>(std::move(text));
  }();
  return body;
}

Reply FakeHandler::body_read_failed() const { return reply(400, "body read failed"); }

Reply FakeHandler::layer_refusal(LayerRefusal refusal) const {
  switch (refusal) {
    case LayerRefusal::Malformed:
      return reply(400, "layer: malformed");
    case LayerRefusal::HeadTooLarge:
      return reply(431, "layer: head too large");
    case LayerRefusal::BadHeaderValue:
      return reply(400, "layer: bad header value");
  }
  return reply(500, "layer: unknown");
}

Reply FakeHandler::served(const RequestHead& head, const std::string& body) {
  return reply(200, head.method + " " + head.target + " " + body);
}

std::vector<RequestHead> FakeHandler::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::vector<std::string> FakeHandler::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

std::vector<std::pair<std::string, std::thread::id>> FakeHandler::served_on() const {
  std::lock_guard lock(mutex_);
  return served_on_;
}

bool FakeHandler::wait_holding(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return parked_changed_.wait_for(lock, timeout, [&] { return holding_; });
}

void FakeHandler::release_hold() const {
  {
    std::lock_guard lock(mutex_);
    hold_released_ = true;
  }
  parked_changed_.notify_all();
}

bool FakeHandler::wait_parked(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first wait, so a request parked earlier is not missed.
  return parked_changed_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
}

std::optional<FakeHandler::Parked> FakeHandler::take_parked() const {
  std::lock_guard lock(mutex_);
  if (parked_.empty()) return std::nullopt;
  Parked first = std::move(parked_.front());
  parked_.erase(parked_.begin());
  return first;
}

void FakeHandler::drop_parked() const {
  // Declared outside the locked block, so the Done objects are destroyed after `mutex_` is
  // released and their destructors cannot run under it.
  std::vector<Parked> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(parked_);
  }
}

}  // namespace velora::http::test
