#include "channel/records.hpp"

#include <algorithm>

namespace velora::channel {
namespace {

// Appends fields in order; the record's length is what was appended.
class Writer {
 public:
  explicit Writer(RecordType type, std::size_t reserve) {
    bytes_.reserve(reserve);
    u8(static_cast<std::uint8_t>(type));
  }
  void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u16(std::uint16_t value) { little_endian(value, 2); }
  void u32(std::uint32_t value) { little_endian(value, 4); }
  void u64(std::uint64_t value) { little_endian(value, 8); }
  void text(std::string_view value) { bytes_.append(value); }
  // The value, then zeros up to `width`.
  void fixed(std::string_view value, std::size_t width) {
    bytes_.append(value);
    bytes_.append(width - value.size(), '\0');
  }
  std::string take() && { return std::move(bytes_); }

 private:
  void little_endian(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) u8(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::string bytes_;
};

// Takes fields in order from a datagram whose length has been checked.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[at_++]); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
  std::uint64_t u64() { return little_endian(8); }
  std::string_view take(std::size_t size) {
    std::string_view field = bytes_.substr(at_, size);
    at_ += size;
    return field;
  }

 private:
  std::uint64_t little_endian(int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint64_t{u8()} << (8 * i);
    return value;
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

Error wrong_size(std::string_view record, std::size_t size, std::size_t expected) {
  return Error(std::string(record) + " record of " + std::to_string(size) + " bytes, expected " +
               std::to_string(expected));
}

Result<void> check_type(std::string_view bytes, RecordType type, std::string_view record) {
  if (bytes.empty()) return Error("empty record");
  if (static_cast<std::uint8_t>(bytes[0]) != static_cast<std::uint8_t>(type)) {
    return Error("not a " + std::string(record) + " record: type " +
                 std::to_string(static_cast<std::uint8_t>(bytes[0])));
  }
  return {};
}

Result<void> check_fixed_size(std::string_view bytes, std::size_t expected,
                              std::string_view record) {
  if (bytes.size() != expected) return wrong_size(record, bytes.size(), expected);
  return {};
}

// A variable record: its head must be there before the length field can be
// read, and the datagram must end exactly with the text the length announces.
Result<void> check_variable_size(std::string_view bytes, std::size_t head, std::uint32_t length,
                                 std::size_t capacity, std::string_view record) {
  if (length > capacity) {
    return Error(std::string(record) + " record length " + std::to_string(length) + " exceeds " +
                 std::to_string(capacity));
  }
  if (bytes.size() != head + length) return wrong_size(record, bytes.size(), head + length);
  return {};
}

Result<void> check_session_id(std::string_view session_id, std::string_view record) {
  if (!is_valid_session_id(session_id)) {
    return Error(std::string(record) + " record holds an invalid Core session ID");
  }
  return {};
}

bool is_priority(std::uint8_t value) {
  return value == static_cast<std::uint8_t>(Priority::Error) ||
         value == static_cast<std::uint8_t>(Priority::Warning) ||
         value == static_cast<std::uint8_t>(Priority::Info);
}

bool is_content_type(std::uint8_t value) {
  return value == static_cast<std::uint8_t>(ContentType::Json) ||
         value == static_cast<std::uint8_t>(ContentType::PlainText);
}

// The front writes the status line's three digits from it.
bool is_status(unsigned status) { return status >= 100 && status <= 599; }

Error unknown_type(std::string_view bytes) {
  if (bytes.empty()) return Error("empty record");
  return Error("unknown record type " + std::to_string(static_cast<std::uint8_t>(bytes[0])));
}

}  // namespace

std::string_view content_type_text(ContentType type) {
  return type == ContentType::Json ? "application/json" : "text/plain; charset=utf-8";
}

Result<std::string> encode(const ReadyRecord&) {
  return Writer(RecordType::Ready, READY_RECORD_SIZE).take();
}

Result<std::string> encode(const StartRecord& record) {
  if (!is_valid_core_address(record.address)) return Error("start record: invalid Core address");
  if (!is_valid_session_id(record.session_id)) {
    return Error("start record: invalid Core session ID");
  }
  Writer out(RecordType::Start, START_RECORD_SIZE);
  out.u64(record.request_id);
  out.u8(static_cast<std::uint8_t>(record.address.size()));
  out.fixed(record.address, CORE_ADDRESS_CAPACITY);
  out.text(record.session_id);
  return std::move(out).take();
}

Result<std::string> encode(const StopRecord& record) {
  if (!is_valid_session_id(record.session_id)) {
    return Error("stop record: invalid Core session ID");
  }
  Writer out(RecordType::Stop, STOP_RECORD_SIZE);
  out.u64(record.request_id);
  out.text(record.session_id);
  return std::move(out).take();
}

Result<std::string> encode(const LogRecord& record) {
  if (!is_priority(static_cast<std::uint8_t>(record.priority))) {
    return Error("log record: unknown priority");
  }
  if (record.text.size() > LOG_TEXT_CAPACITY) {
    return Error("log record: text of " + std::to_string(record.text.size()) + " bytes exceeds " +
                 std::to_string(LOG_TEXT_CAPACITY));
  }
  Writer out(RecordType::Log, LOG_RECORD_HEAD_SIZE + record.text.size());
  out.u8(static_cast<std::uint8_t>(record.priority));
  out.u32(static_cast<std::uint32_t>(record.text.size()));
  out.text(record.text);
  return std::move(out).take();
}

Result<std::string> encode(const ReplyRecord& record) {
  if (!is_status(record.status)) {
    return Error("reply record: status " + std::to_string(record.status) + " out of range");
  }
  if (!is_content_type(static_cast<std::uint8_t>(record.content_type))) {
    return Error("reply record: unknown content type");
  }
  if (record.body.size() > REPLY_BODY_CAPACITY) {
    return Error("reply record: body of " + std::to_string(record.body.size()) + " bytes exceeds " +
                 std::to_string(REPLY_BODY_CAPACITY));
  }
  Writer out(RecordType::Reply, REPLY_RECORD_HEAD_SIZE + record.body.size());
  out.u64(record.request_id);
  out.u16(static_cast<std::uint16_t>(record.status));
  out.u8(static_cast<std::uint8_t>(record.content_type));
  out.u32(static_cast<std::uint32_t>(record.body.size()));
  out.text(record.body);
  return std::move(out).take();
}

Result<ReadyRecord> read_ready_record(std::string_view bytes) {
  if (auto typed = check_type(bytes, RecordType::Ready, "ready"); !typed) {
    return std::move(typed).error();
  }
  if (auto sized = check_fixed_size(bytes, READY_RECORD_SIZE, "ready"); !sized) {
    return std::move(sized).error();
  }
  return ReadyRecord{};
}

Result<StartRecord> read_start_record(std::string_view bytes) {
  if (auto typed = check_type(bytes, RecordType::Start, "start"); !typed) {
    return std::move(typed).error();
  }
  if (auto sized = check_fixed_size(bytes, START_RECORD_SIZE, "start"); !sized) {
    return std::move(sized).error();
  }
  Reader in(bytes);
  in.u8();
  StartRecord record;
  record.request_id = in.u64();
  std::size_t length = in.u8();
  if (length > CORE_ADDRESS_CAPACITY) {
    return Error("start record address length " + std::to_string(length) + " exceeds " +
                 std::to_string(CORE_ADDRESS_CAPACITY));
  }
  std::string_view field = in.take(CORE_ADDRESS_CAPACITY);
  std::string_view padding = field.substr(length);
  if (!std::all_of(padding.begin(), padding.end(), [](char c) { return c == '\0'; })) {
    return Error("start record address padding is not zero");
  }
  record.address = field.substr(0, length);
  if (!is_valid_core_address(record.address)) {
    return Error("start record holds an invalid Core address");
  }
  record.session_id = in.take(SESSION_ID_LENGTH);
  if (auto checked = check_session_id(record.session_id, "start"); !checked) {
    return std::move(checked).error();
  }
  return record;
}

Result<StopRecord> read_stop_record(std::string_view bytes) {
  if (auto typed = check_type(bytes, RecordType::Stop, "stop"); !typed) {
    return std::move(typed).error();
  }
  if (auto sized = check_fixed_size(bytes, STOP_RECORD_SIZE, "stop"); !sized) {
    return std::move(sized).error();
  }
  Reader in(bytes);
  in.u8();
  StopRecord record;
  record.request_id = in.u64();
  record.session_id = in.take(SESSION_ID_LENGTH);
  if (auto checked = check_session_id(record.session_id, "stop"); !checked) {
    return std::move(checked).error();
  }
  return record;
}

Result<LogRecord> read_log_record(std::string_view bytes) {
  if (auto typed = check_type(bytes, RecordType::Log, "log"); !typed) {
    return std::move(typed).error();
  }
  if (bytes.size() < LOG_RECORD_HEAD_SIZE) {
    return wrong_size("log", bytes.size(), LOG_RECORD_HEAD_SIZE);
  }
  Reader in(bytes);
  in.u8();
  std::uint8_t priority = in.u8();
  std::uint32_t length = in.u32();
  if (auto sized =
          check_variable_size(bytes, LOG_RECORD_HEAD_SIZE, length, LOG_TEXT_CAPACITY, "log");
      !sized) {
    return std::move(sized).error();
  }
  if (!is_priority(priority)) {
    return Error("log record priority " + std::to_string(priority) + " unknown");
  }
  return LogRecord{static_cast<Priority>(priority), std::string(in.take(length))};
}

Result<ReplyRecord> read_reply_record(std::string_view bytes) {
  if (auto typed = check_type(bytes, RecordType::Reply, "reply"); !typed) {
    return std::move(typed).error();
  }
  if (bytes.size() < REPLY_RECORD_HEAD_SIZE) {
    return wrong_size("reply", bytes.size(), REPLY_RECORD_HEAD_SIZE);
  }
  Reader in(bytes);
  in.u8();
  ReplyRecord record;
  record.request_id = in.u64();
  record.status = in.u16();
  std::uint8_t content_type = in.u8();
  std::uint32_t length = in.u32();
  if (auto sized =
          check_variable_size(bytes, REPLY_RECORD_HEAD_SIZE, length, REPLY_BODY_CAPACITY, "reply");
      !sized) {
    return std::move(sized).error();
  }
  if (!is_status(record.status)) {
    return Error("reply record status " + std::to_string(record.status) + " out of range");
  }
  if (!is_content_type(content_type)) {
    return Error("reply record content type " + std::to_string(content_type) + " unknown");
  }
  record.content_type = static_cast<ContentType>(content_type);
  record.body = in.take(length);
  return record;
}

Result<FrontRecord> read_front_record(std::string_view bytes) {
  auto wrap = [](auto read) -> Result<FrontRecord> {
    if (!read) return std::move(read).error();
    return FrontRecord(std::move(*read));
  };
  if (bytes.empty()) return Error("empty record");
  switch (static_cast<RecordType>(static_cast<std::uint8_t>(bytes[0]))) {
    case RecordType::Ready:
      return wrap(read_ready_record(bytes));
    case RecordType::Start:
      return wrap(read_start_record(bytes));
    case RecordType::Stop:
      return wrap(read_stop_record(bytes));
    case RecordType::Log:
      return wrap(read_log_record(bytes));
    default:
      return unknown_type(bytes);
  }
}

Result<MonitorRecord> read_monitor_record(std::string_view bytes) {
  auto wrap = [](auto read) -> Result<MonitorRecord> {
    if (!read) return std::move(read).error();
    return MonitorRecord(std::move(*read));
  };
  if (bytes.empty()) return Error("empty record");
  switch (static_cast<RecordType>(static_cast<std::uint8_t>(bytes[0]))) {
    case RecordType::Reply:
      return wrap(read_reply_record(bytes));
    case RecordType::Log:
      return wrap(read_log_record(bytes));
    default:
      return unknown_type(bytes);
  }
}

}  // namespace velora::channel
