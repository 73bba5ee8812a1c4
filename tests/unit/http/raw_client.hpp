#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::http::test {

using namespace std::chrono_literals;

// Blocking byte-exact HTTP/1.1 client helpers over a connected socket.

void send_all(int fd, std::string_view bytes);

struct RawResponse {
  unsigned status = 0;
  std::string head;  // the status line and fields exactly as received
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::optional<std::string> field(std::string_view name) const;
};

// Reads until `count` complete responses (an interim 100 counts as one) have
// arrived. Fewer when the peer closes, a response cannot be parsed or the
// time runs out. Responses to HEAD must be asked for with `head_requests`.
std::vector<RawResponse> read_responses(int fd, std::size_t count,
                                        std::chrono::milliseconds timeout = 5s,
                                        bool head_requests = false);

// True when the peer closes the connection (end of stream or reset) within
// the time, with nothing more received before; `extra` gets what came.
bool closes_without_more(int fd, std::chrono::milliseconds timeout = 5s,
                         std::string* extra = nullptr);

// True when nothing arrives and the connection stays open for `quiet`.
bool stays_silent(int fd, std::chrono::milliseconds quiet);

// Polls `condition` every few milliseconds until it holds (true) or the
// time runs out (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// The head with its date value replaced by "<date>", so it can be compared.
std::string without_date(std::string head);

}  // namespace velora::http::test
