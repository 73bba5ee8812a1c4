#pragma once
// The records that the unprivileged front and the root monitor exchange, one
// record a datagram on their SOCK_SEQPACKET channel.
//
// Every record starts with its type byte; integers are little-endian, with
// no alignment and no padding between fields. Text fields either fill a
// fixed width, their unused bytes zero, or are exactly as long as the
// length field before them says, and the datagram ends with the last field.
//
//   ready  (front):   type 1
//   start  (front):   type 2, request id u64, address length u8,
//                     address [CORE_ADDRESS_CAPACITY], session id [32]
//   stop   (front):   type 3, request id u64, session id [32]
//   log    (either):  type 4, priority u8, text length u32, text
//   reply  (monitor): type 5, request id u64, status u16, content type u8,
//                     body length u32, body
//
// The monitor reads what a front sends as if an attacker had written it: a
// front that has been taken over is the owner's to command. So each reader
// accepts exactly one byte string per record, the one its encoder writes,
// and checks the address and session id with the very checks an owner's
// request passes. The encoders refuse what the readers would refuse, so that
// a fault shows at the sender.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "shared/core_address.hpp"
#include "support/result.hpp"

namespace velora::channel {

inline constexpr std::size_t SESSION_ID_LENGTH = 32;
// The longest valid Core address: the prefix, 10 digits, the suffix.
inline constexpr std::size_t CORE_ADDRESS_CAPACITY =
    CORE_ADDRESS_PREFIX.size() + 10 + CORE_ADDRESS_SUFFIX.size();
// A start or stop reply is a short JSON object; its longest part is an
// error's text, which may name a path or two.
inline constexpr std::size_t REPLY_BODY_CAPACITY = 64 * 1024;
// Room for the longest entry the log buffer gets from a Core: 64 KiB of its
// line and the note of what was cut.
inline constexpr std::size_t LOG_TEXT_CAPACITY = 64 * 1024 + 64;

// Starts and stops a front may have handed over and not yet had the reply
// to. A front holds back what it has beyond these until replies come; the
// monitor takes one more as a front that misbehaves.
inline constexpr std::size_t MAX_REQUESTS_IN_FLIGHT = 256;

enum class RecordType : std::uint8_t {
  Ready = 1,
  Start = 2,
  Stop = 3,
  Log = 4,
  Reply = 5,
};

// The system log's levels that the helper writes at.
enum class Priority : std::uint8_t { Error = 3, Warning = 4, Info = 6 };

// The Content-Type of a reply, by code, so that no header text crosses.
enum class ContentType : std::uint8_t { Json = 1, PlainText = 2 };
// "application/json", "text/plain; charset=utf-8".
std::string_view content_type_text(ContentType type);

// The front accepts on the listening socket.
struct ReadyRecord {
  bool operator==(const ReadyRecord&) const = default;
};

// POST /start as the front read it.
struct StartRecord {
  std::uint64_t request_id = 0;
  std::string address;
  std::string session_id;
  bool operator==(const StartRecord&) const = default;
};

// POST /stop as the front read it.
struct StopRecord {
  std::uint64_t request_id = 0;
  std::string session_id;
  bool operator==(const StopRecord&) const = default;
};

// One log line: from the front, a line of its own for the journal and the
// buffer; from the monitor, a line that entered the buffer, for the front's
// copy that GET /logs reads.
struct LogRecord {
  Priority priority = Priority::Info;
  std::string text;
  bool operator==(const LogRecord&) const = default;
};

// The monitor's complete reply to one start or stop, sent on unchanged.
struct ReplyRecord {
  std::uint64_t request_id = 0;
  unsigned status = 200;  // 100 to 599
  ContentType content_type = ContentType::Json;
  std::string body;
  bool operator==(const ReplyRecord&) const = default;
};

// The fixed sizes, and the largest record of either direction.
inline constexpr std::size_t READY_RECORD_SIZE = 1;
inline constexpr std::size_t START_RECORD_SIZE =
    1 + 8 + 1 + CORE_ADDRESS_CAPACITY + SESSION_ID_LENGTH;
inline constexpr std::size_t STOP_RECORD_SIZE = 1 + 8 + SESSION_ID_LENGTH;
inline constexpr std::size_t LOG_RECORD_HEAD_SIZE = 1 + 1 + 4;
inline constexpr std::size_t REPLY_RECORD_HEAD_SIZE = 1 + 8 + 2 + 1 + 4;
inline constexpr std::size_t MAX_RECORD_SIZE =
    REPLY_RECORD_HEAD_SIZE + REPLY_BODY_CAPACITY > LOG_RECORD_HEAD_SIZE + LOG_TEXT_CAPACITY
        ? REPLY_RECORD_HEAD_SIZE + REPLY_BODY_CAPACITY
        : LOG_RECORD_HEAD_SIZE + LOG_TEXT_CAPACITY;

Result<std::string> encode(const ReadyRecord& record);
Result<std::string> encode(const StartRecord& record);
Result<std::string> encode(const StopRecord& record);
Result<std::string> encode(const LogRecord& record);
Result<std::string> encode(const ReplyRecord& record);

// One strict reader per record: `bytes` is the whole datagram, type byte
// included. The error says what is wrong, for the log.
Result<ReadyRecord> read_ready_record(std::string_view bytes);
Result<StartRecord> read_start_record(std::string_view bytes);
Result<StopRecord> read_stop_record(std::string_view bytes);
Result<LogRecord> read_log_record(std::string_view bytes);
Result<ReplyRecord> read_reply_record(std::string_view bytes);

// What each side may receive: the monitor reads the front's records, the
// front the monitor's. A type of the other direction is refused like an
// unknown one.
using FrontRecord = std::variant<ReadyRecord, StartRecord, StopRecord, LogRecord>;
using MonitorRecord = std::variant<ReplyRecord, LogRecord>;
Result<FrontRecord> read_front_record(std::string_view bytes);
Result<MonitorRecord> read_monitor_record(std::string_view bytes);

}  // namespace velora::channel
