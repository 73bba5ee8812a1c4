// What the monitor does with its front's datagrams beyond reading them
// (FrontRequests::handle): one readiness, one line a log record, and each
// start or stop answered, on the blocking pool or at once, under its request
// id, with a reply record the front can read. A refused datagram has no
// effect: nothing is logged, nothing answered.
//
// The input is a run of datagrams, each a little-endian u16 length and that
// many bytes (the last one may be cut short). They go to one FrontRequests
// in order, as one front's channel carries them, up to the first that is
// refused, which ends that front. Each datagram's work is waited for before
// the next, so the bound on unanswered requests is never reached here (the
// hostile front's flood reaches it).
//
// No Core is started: without the owner's variables in the environment a
// start is answered 400 before it looks at the slot, and a stop finds the
// slot empty.
#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "channel/records.hpp"
#include "channel/transport.hpp"
#include "monitor/front_outbox.hpp"
#include "monitor/front_requests.hpp"
#include "shared/log_buffer.hpp"
#include "shared/owner_identity.hpp"
#include "support/blocking_pool.hpp"
#include "support/utf8.hpp"

namespace {

using namespace velora;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> datagrams(std::string_view input) {
  std::vector<std::string_view> found;
  while (input.size() >= 2) {
    std::size_t length = static_cast<unsigned char>(input[0]) |
                         static_cast<std::size_t>(static_cast<unsigned char>(input[1])) << 8;
    input.remove_prefix(2);
    length = std::min(length, input.size());
    found.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  return found;
}

// The monitor's end of a channel whose other end the target reads.
struct Channel {
  UniqueFd monitor;
  UniqueFd front;
};

Channel open_channel() {
  auto made = channel::make_channel();
  require(made.ok());
  return Channel{std::move(made->first), std::move(made->second)};
}

// Every record the outbox holds, as the front receives them.
std::vector<std::string> sent_records(monitor::FrontOutbox& outbox, const Channel& pair) {
  auto pending = outbox.send_waiting(pair.monitor.get());
  require(pending.ok() && !*pending);
  std::vector<std::string> records;
  std::string buffer;
  for (pollfd readable{pair.front.get(), POLLIN, 0}; ::poll(&readable, 1, 0) > 0;) {
    auto received = channel::receive_record(pair.front.get(), buffer);
    require(received.ok() && received->has_value());
    records.emplace_back(**received);
  }
  return records;
}

// One line of plain text, as a sound front writes it (`text` is valid
// UTF-8): no C0 control but the tab, no DEL, no C1 control, no U+2028 or
// U+2029: nothing a terminal or the journal takes as more than text.
bool one_line(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
      point = point << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    if ((point < 0x20 && point != '\t') || (point >= 0x7F && point <= 0x9F) || point == 0x2028 ||
        point == 0x2029) {
      return false;
    }
    at += length;
  }
  return true;
}

std::optional<std::string> newest_log_entry() {
  auto logs = lock_surviving_poison(LOGS);
  if (logs->entries.empty()) return std::nullopt;
  return logs->entries.back();
}

// The reply a start or stop got: one record, a reply to its id.
channel::ReplyRecord only_reply(const std::vector<std::string>& records, std::uint64_t id) {
  require(records.size() == 1);
  auto reply = channel::read_reply_record(records[0]);
  require(reply.ok() && reply->request_id == id &&
          reply->content_type == channel::ContentType::Json);
  return std::move(*reply);
}

void check_answer(const channel::StartRecord& start, const std::vector<std::string>& records) {
  auto reply = only_reply(records, start.request_id);
  require(reply.status == 400 && reply.body.starts_with("{\"code\":\"invalidRequest\","));
}

void check_answer(const channel::StopRecord& stop, const std::vector<std::string>& records) {
  auto reply = only_reply(records, stop.request_id);
  require(reply.status == 200 &&
          reply.body == "{\"sessionId\":\"" + stop.session_id +
                            "\",\"stopped\":false,\"reason\":\"notRunning\"}");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool no_owner = [] {
    ::unsetenv(OWNER_UID_ENV);
    ::unsetenv(OWNER_GID_ENV);
    return true;
  }();
  (void)no_owner;

  Channel pair = open_channel();
  auto outbox = std::make_shared<monitor::FrontOutbox>();
  monitor::FrontRequests requests(outbox);
  bool ready_seen = false;
  for (std::string_view bytes : datagrams({reinterpret_cast<const char*>(data), size})) {
    auto record = channel::read_front_record(bytes);
    const auto* log = record ? std::get_if<channel::LogRecord>(&*record) : nullptr;
    const bool ready = record && std::holds_alternative<channel::ReadyRecord>(*record);
    const bool sound = record && !(ready && ready_seen) && !(log && !one_line(lossy_utf8(log->text)));
    const auto logged_before = newest_log_entry();

    auto handled = requests.handle(bytes);
    require(handled.ok() == sound);
    blocking_pool().wait_idle();
    auto records = sent_records(*outbox, pair);
    require(outbox->replies_waiting() == 0);
    if (!handled) {
      require(records.empty() && newest_log_entry() == logged_before);
      break;
    }
    if (ready) {
      ready_seen = true;
      require(*handled == monitor::FrontRequests::Handled::Ready && records.empty());
    } else if (log) {
      require(*handled == monitor::FrontRequests::Handled::Log && records.empty());
      // The front's own lines are not sent back to it: its copy has them.
      auto entry = newest_log_entry();
      require(entry == lossy_utf8(log->text) && one_line(*entry));
    } else {
      require(*handled == monitor::FrontRequests::Handled::Request);
      std::visit(
          [&](const auto& request) {
            using Request = std::decay_t<decltype(request)>;
            if constexpr (std::is_same_v<Request, channel::StartRecord> ||
                          std::is_same_v<Request, channel::StopRecord>) {
              check_answer(request, records);
            }
          },
          *record);
    }
  }
  return 0;
}
