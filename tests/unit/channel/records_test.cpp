// The channel's records: each reader takes exactly what its encoder writes,
// and refuses every other byte string with a reason the monitor can log.
#include "channel/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "monitor/core/core_monitor.hpp"

namespace velora::channel {
namespace {

// Thirty-two lower-case hexadecimal digits, the form the malformed cases below deviate from by one
// upper-case letter, a space or zero bytes.
const std::string SESSION = "0123456789abcdef0123456789abcdef";
const std::string ADDRESS = "/tmp/ZorvSocket_4242.sock";
// Sixteen bytes of prefix, ten digits and five of suffix make 31, which equals
// CORE_ADDRESS_CAPACITY, so this address leaves no padding in a start record.
const std::string LONGEST_ADDRESS = "/tmp/ZorvSocket_0123456789.sock";

// A helper that returns a value cannot use ASSERT, so a failed encoding is recorded as a test
// failure and an empty string goes on to the caller.
template <class Record>
std::string encoded(const Record& record) {
  auto bytes = encode(record);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::string();
}

// Takes the record by value, so one well-formed base record can be spoiled many times without
// changing. `at` must lie inside the record, because nothing here checks it.
std::string with_byte(std::string bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = static_cast<char>(value);
  return bytes;
}

// Overwrites four bytes in little-endian order, the order the length fields use. For 65601, which
// is 0x10041, the loop stores 41 00 01 00 in hexadecimal. The four bytes from `at` must all exist.
std::string with_u32(std::string bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST(ChannelRecords, TheLayoutIsFixedByteForByte) {
  // The id has eight different bytes, so a swapped byte order would show: its lowest byte, 08,
  // must come first after the type byte.
  std::string start = encoded(StartRecord{0x0102030405060708, ADDRESS, SESSION});
  // The explicit length 9 covers the type and the id. Then come one byte of address length (25
  // here), the address, six zero bytes that fill its field up to 31, and the session: 1 + 8 + 1 +
  // 31 + 32 = 73 bytes.
  std::string expected = std::string("\x02\x08\x07\x06\x05\x04\x03\x02\x01", 9) +
                         static_cast<char>(ADDRESS.size()) + ADDRESS +
                         std::string(CORE_ADDRESS_CAPACITY - ADDRESS.size(), '\0') + SESSION;
  EXPECT_EQ(start, expected);
  EXPECT_EQ(start.size(), START_RECORD_SIZE);

  std::string reply = encoded(ReplyRecord{7, 409, ContentType::Json, "{}"});
  // Status 409 is 0x199, so it is written as 99 01. One byte of content type and the four-byte
  // body length 2 follow. The literal needs its explicit size of 18, as its zero bytes would
  // otherwise end the string early.
  EXPECT_EQ(reply, std::string("\x05\x07\0\0\0\0\0\0\0\x99\x01\x01\x02\0\0\0{}", 18));

  EXPECT_EQ(encoded(StopRecord{1, SESSION}), std::string("\x03\x01\0\0\0\0\0\0\0", 9) + SESSION);
  // The priority byte sits between the type and the four-byte text length, giving a head of six
  // bytes before the text.
  EXPECT_EQ(encoded(LogRecord{Priority::Error, "x"}), std::string("\x04\x03\x01\0\0\0x", 7));
  EXPECT_EQ(encoded(ReadyRecord{}), "\x01");
}

TEST(ChannelRecords, EveryRecordReadsBackAsItWasWritten) {
  // The values sit at the edges of what a front record may hold: the lowest and highest id, an
  // address with a single digit and one that fills its field, an empty text, and a text of full
  // capacity made of 0xFF bytes, which shows that the text need not be valid UTF-8.
  const std::vector<FrontRecord> front{
      ReadyRecord{},
      StartRecord{0, "/tmp/ZorvSocket_1.sock", SESSION},
      StartRecord{std::numeric_limits<std::uint64_t>::max(), LONGEST_ADDRESS, SESSION},
      StopRecord{42, "ffffffffffffffffffffffffffffffff"},
      LogRecord{Priority::Warning, ""},
      LogRecord{Priority::Error, "Helper ping failed: Permission denied (os error 13)"},
      LogRecord{Priority::Info, std::string(LOG_TEXT_CAPACITY, '\xff')},
  };
  for (const auto& record : front) {
    // The visit picks the encode overload for the alternative held, while reading goes through the
    // one entry point that must find the type again from the first byte.
    std::string bytes = std::visit([](const auto& r) { return encoded(r); }, record);
    auto read = read_front_record(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read == record) << "type " << int(bytes[0]);
  }
  // Statuses 100 and 599 are the ends of the accepted range. The body of zero bytes at full
  // capacity shows that the length field, not a terminator, decides where a body ends.
  const std::vector<MonitorRecord> monitor{
      ReplyRecord{3, 200, ContentType::Json, R"({"sessionId":")" + SESSION + R"(","pid":4242})"},
      ReplyRecord{4, 500, ContentType::PlainText, ""},
      ReplyRecord{5, 100, ContentType::Json, std::string(REPLY_BODY_CAPACITY, '\0')},
      ReplyRecord{6, 599, ContentType::Json, "x"},
      LogRecord{Priority::Info, "Core exited on its own: exit status: 0"},
  };
  for (const auto& record : monitor) {
    std::string bytes = std::visit([](const auto& r) { return encoded(r); }, record);
    auto read = read_monitor_record(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(*read == record) << "type " << int(bytes[0]);
  }
}

// One bad input: a label for failure output, the bytes given to the reader, and the complete
// message expected back.
struct Malformed {
  const char* name;
  std::string bytes;
  std::string error;
};

TEST(ChannelRecords, TheMonitorRefusesEveryMalformedFrontRecord) {
  std::string start = encoded(StartRecord{1, ADDRESS, SESSION});
  std::string stop = encoded(StopRecord{1, SESSION});
  std::string log = encoded(LogRecord{Priority::Error, "abc"});
  // Offset 0 is the type and 1 to 8 the id, so the address length is at 9, the address field at 10
  // to 40 and the session at 41 to 72.
  const std::size_t address_length_at = 9, address_at = 10,
                    start_session_at = 10 + CORE_ADDRESS_CAPACITY;
  // Keeps the length byte, the padding and the total of 73 bytes consistent, so that the address
  // itself is the only thing left to refuse. The address may have at most 31 bytes, or the padding
  // size would wrap around.
  auto start_with_address = [&](const std::string& address) {
    std::string bytes =
        with_byte(start, address_length_at, static_cast<std::uint8_t>(address.size()));
    bytes.replace(address_at, CORE_ADDRESS_CAPACITY,
                  address + std::string(CORE_ADDRESS_CAPACITY - address.size(), '\0'));
    return bytes;
  };
  std::string upper_session = SESSION;
  upper_session[31] = 'F';
  // Each case breaks one rule, and the expected message shows which check answered. The type comes
  // before the size: a stop record relabelled 6 is an unknown type, not a wrong length. A length
  // above its bound is reported as such even though the nine-byte log record is also far too short
  // for it. An address length of 24 instead of 25 leaves the final 'k' in the padding, which must
  // be zero. A reply is a valid record, but not one that the monitor reads.
  const std::vector<Malformed> cases{
      {"empty", "", "empty record"},
      {"type 0", std::string(1, '\0'), "unknown record type 0"},
      {"type 6", with_byte(stop, 0, 6), "unknown record type 6"},
      {"type 255", with_byte(stop, 0, 255), "unknown record type 255"},
      {"a monitor's reply", encoded(ReplyRecord{1, 200, ContentType::Json, "{}"}),
       "unknown record type 5"},
      {"ready with a byte more", "\x01\x01", "ready record of 2 bytes, expected 1"},
      {"start truncated", start.substr(0, START_RECORD_SIZE - 1),
       "start record of 72 bytes, expected 73"},
      {"start type alone", "\x02", "start record of 1 bytes, expected 73"},
      {"start with a byte more", start + '\0', "start record of 74 bytes, expected 73"},
      {"address length over the field",
       with_byte(start, address_length_at, CORE_ADDRESS_CAPACITY + 1),
       "start record address length 32 exceeds 31"},
      {"address length 255", with_byte(start, address_length_at, 255),
       "start record address length 255 exceeds 31"},
      {"address length short of the address",
       with_byte(start, address_length_at, ADDRESS.size() - 1),
       "start record address padding is not zero"},
      {"a byte in the padding", with_byte(start, start_session_at - 1, 'x'),
       "start record address padding is not zero"},
      {"empty address", start_with_address(""), "start record holds an invalid Core address"},
      {"no digit", start_with_address("/tmp/ZorvSocket_.sock"),
       "start record holds an invalid Core address"},
      {"letter among the digits", start_with_address("/tmp/ZorvSocket_12a.sock"),
       "start record holds an invalid Core address"},
      {"lower-case prefix", start_with_address("/tmp/zorvsocket_1.sock"),
       "start record holds an invalid Core address"},
      {"trailing slash", start_with_address("/tmp/ZorvSocket_1.sock/"),
       "start record holds an invalid Core address"},
      {"zero inside the address", start_with_address(std::string("/tmp/ZorvSocket_1\0.sock", 23)),
       "start record holds an invalid Core address"},
      {"another user's path", start_with_address("/home/u/ZorvSocket_1.sock"),
       "start record holds an invalid Core address"},
      {"start session upper case", start.substr(0, start_session_at) + upper_session,
       "start record holds an invalid Core session ID"},
      {"start session of zeros", start.substr(0, start_session_at) + std::string(32, '\0'),
       "start record holds an invalid Core session ID"},
      {"stop truncated", stop.substr(0, STOP_RECORD_SIZE - 1),
       "stop record of 40 bytes, expected 41"},
      {"stop with a byte more", stop + 'a', "stop record of 42 bytes, expected 41"},
      {"stop session upper case", stop.substr(0, 9) + upper_session,
       "stop record holds an invalid Core session ID"},
      {"stop session with a space", with_byte(stop, 9, ' '),
       "stop record holds an invalid Core session ID"},
      {"log head truncated", log.substr(0, 5), "log record of 5 bytes, expected 6"},
      {"log text truncated", log.substr(0, log.size() - 1), "log record of 8 bytes, expected 9"},
      {"log with a byte more", log + 'd', "log record of 10 bytes, expected 9"},
      {"log length over the bound", with_u32(log, 2, LOG_TEXT_CAPACITY + 1),
       "log record length 65601 exceeds 65600"},
      {"log length 2^32 - 1", with_u32(log, 2, 0xFFFFFFFF),
       "log record length 4294967295 exceeds 65600"},
      {"log priority 5", with_byte(log, 1, 5), "log record priority 5 unknown"},
      {"log priority 0", with_byte(log, 1, 0), "log record priority 0 unknown"},
  };
  for (const auto& c : cases) {
    auto read = read_front_record(c.bytes);
    // Stops the test if a case is accepted, since the next line may ask for an error only when
    // there is one.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.error) << c.name;
  }
}

TEST(ChannelRecords, TheFrontRefusesEveryMalformedMonitorRecord) {
  std::string reply = encoded(ReplyRecord{1, 200, ContentType::Json, "{}"});
  // The id ends at offset 8. Status takes 9 and 10, content type 11, body length 12 to 15, and the
  // body starts at 16, the size of the head.
  const std::size_t status_at = 9, content_type_at = 11, length_at = 12;
  // Splits the status into its low and high byte: 600 is 0x258 and becomes 58 02. Patching the
  // bytes is needed because the encoder refuses such a status itself.
  auto with_status = [&](unsigned status) {
    std::string bytes = with_byte(reply, status_at, status & 0xFF);
    return with_byte(bytes, status_at + 1, status >> 8);
  };
  // The statuses 99 and 600 lie just outside the range whose ends the round-trip test accepts. The
  // oversized body length is 65537 with only two bytes following, and the bound is what gets
  // reported.
  const std::vector<Malformed> cases{
      {"empty", "", "empty record"},
      {"a front's start", encoded(StartRecord{1, ADDRESS, SESSION}), "unknown record type 2"},
      {"a front's ready", encoded(ReadyRecord{}), "unknown record type 1"},
      {"reply head truncated", reply.substr(0, REPLY_RECORD_HEAD_SIZE - 1),
       "reply record of 15 bytes, expected 16"},
      {"reply body truncated", reply.substr(0, reply.size() - 1),
       "reply record of 17 bytes, expected 18"},
      {"reply with a byte more", reply + '}', "reply record of 19 bytes, expected 18"},
      {"reply body over the bound", with_u32(reply, length_at, REPLY_BODY_CAPACITY + 1),
       "reply record length 65537 exceeds 65536"},
      {"status 99", with_status(99), "reply record status 99 out of range"},
      {"status 600", with_status(600), "reply record status 600 out of range"},
      {"status 0", with_status(0), "reply record status 0 out of range"},
      {"content type 0", with_byte(reply, content_type_at, 0),
       "reply record content type 0 unknown"},
      {"content type 3", with_byte(reply, content_type_at, 3),
       "reply record content type 3 unknown"},
  };
  for (const auto& c : cases) {
    auto read = read_monitor_record(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), c.error) << c.name;
  }
}

TEST(ChannelRecords, EncodersRefuseWhatTheReadersWould) {
  // The encoders run while this list is built, and the loop only inspects their results. The
  // inputs go just past a limit where there is one: an address of 32 bytes, a session of 33
  // characters, a text and a body one byte over capacity. The casts make enum values that no named
  // constant has.
  const std::vector<std::pair<Result<std::string>, std::string>> cases{
      {encode(StartRecord{1, "/tmp/ZorvSocket_01234567890.sock", SESSION}),
       "start record: invalid Core address"},
      {encode(StartRecord{1, ADDRESS, SESSION + "0"}), "start record: invalid Core session ID"},
      {encode(StopRecord{1, "0123"}), "stop record: invalid Core session ID"},
      {encode(LogRecord{Priority::Info, std::string(LOG_TEXT_CAPACITY + 1, 'x')}),
       "log record: text of 65601 bytes exceeds 65600"},
      {encode(LogRecord{static_cast<Priority>(5), "x"}), "log record: unknown priority"},
      {encode(ReplyRecord{1, 200, ContentType::Json, std::string(REPLY_BODY_CAPACITY + 1, 'x')}),
       "reply record: body of 65537 bytes exceeds 65536"},
      {encode(ReplyRecord{1, 1200, ContentType::Json, ""}),
       "reply record: status 1200 out of range"},
      {encode(ReplyRecord{1, 200, static_cast<ContentType>(9), ""}),
       "reply record: unknown content type"},
  };
  for (const auto& [result, error] : cases) {
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error().message(), error);
  }
}

TEST(ChannelRecords, TheBoundsHoldWhatTheServiceProduces) {
  // The longest valid address fills the field; one digit more is refused.
  EXPECT_EQ(LONGEST_ADDRESS.size(), CORE_ADDRESS_CAPACITY);
  EXPECT_TRUE(is_valid_core_address(LONGEST_ADDRESS));
  EXPECT_FALSE(is_valid_core_address("/tmp/ZorvSocket_01234567890.sock"));
  // The longest Core entry: its kept part and the longest note of the cut.
  std::string note =
      " [\xE2\x80\xA6 " + std::to_string(std::numeric_limits<std::size_t>::max()) + " bytes cut]";
  // With a 64-bit size_t the note takes 37 bytes: 2 for the opening, 3 for the ellipsis in UTF-8,
  // 1 space, 20 digits and 11 for the ending. Raising CORE_LINE_LIMIT past 65563 would therefore
  // break this bound.
  EXPECT_LE(CORE_LINE_LIMIT + note.size(), LOG_TEXT_CAPACITY);
  EXPECT_EQ(content_type_text(ContentType::Json), "application/json");
  EXPECT_EQ(content_type_text(ContentType::PlainText), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace velora::channel
