// The channel itself: whole records in order over a real SOCK_SEQPACKET
// pair, and what a peer may send that is no record.
#include "channel/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "channel/records.hpp"

namespace velora::channel {
namespace {

// Owns both ends, so a test closes one side by resetting its member and the rest is closed when
// the pair goes out of scope.
struct Pair {
  UniqueFd front;
  UniqueFd monitor;
};

// Checks close-on-exec on both ends as well, since an end inherited by an executed program would
// keep the channel open after its owner closed it.
Pair channel_pair() {
  auto made = make_channel();
  EXPECT_TRUE(made) << made.error().message();
  if (!made) return {};
  EXPECT_EQ(::fcntl(made->first.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(made->second.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  return {std::move(made->first), std::move(made->second)};
}

// Unwraps an encoding already made. A failure is recorded and yields an empty string, since ASSERT
// cannot be used in a function that returns a value.
std::string must(Result<std::string> encoded) {
  EXPECT_TRUE(encoded) << encoded.error().message();
  return encoded ? *encoded : std::string();
}

TEST(ChannelTransport, TheLargestRecordsArriveWholeAndInOrder) {
  Pair channel = channel_pair();
  const std::vector<std::string> sent{
      must(encode(ReplyRecord{1, 200, ContentType::Json, std::string(REPLY_BODY_CAPACITY, 'r')})),
      must(encode(LogRecord{Priority::Info, std::string(LOG_TEXT_CAPACITY, 'l')})),
      must(encode(ReadyRecord{})),
      must(encode(LogRecord{Priority::Warning, ""})),
  };
  // Everything is sent before anything is read, so the socket has to queue all four records, 65552
  // + 65606 + 1 + 6 bytes.
  for (const auto& record : sent) ASSERT_TRUE(send_record(channel.monitor.get(), record));
  std::string buffer;
  for (const auto& record : sent) {
    // The same buffer serves every call. The one-byte ready record follows one of 65606 bytes, so
    // leftovers of the longer one would show in the comparison.
    auto received = receive_record(channel.front.get(), buffer);
    ASSERT_TRUE(received) << received.error().message();
    ASSERT_TRUE(received->has_value());
    EXPECT_EQ(**received, record);
  }
  EXPECT_EQ(MAX_RECORD_SIZE, LOG_RECORD_HEAD_SIZE + LOG_TEXT_CAPACITY);
}

TEST(ChannelTransport, ALongerDatagramIsRefusedNotCut) {
  Pair channel = channel_pair();
  std::string longer(MAX_RECORD_SIZE + 1, '\x04');
  // Sent with the plain system call to put 65607 bytes, one more than the maximum, in a single
  // datagram. The receiver must notice the excess instead of returning the first part as a record.
  ASSERT_EQ(::send(channel.front.get(), longer.data(), longer.size(), 0), ssize_t(longer.size()));
  std::string buffer;
  auto received = receive_record(channel.monitor.get(), buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(),
            "record of more than " + std::to_string(MAX_RECORD_SIZE) + " bytes");
}

TEST(ChannelTransport, ARecordWithADescriptorIsRefusedAndTheDescriptorClosed) {
  Pair channel = channel_pair();
  int pipe_fds[2];
  // Non-blocking, so if a copy of the write end stayed open, the read at the end would fail at
  // once instead of hanging.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  std::string record = must(encode(ReadyRecord{}));
  iovec vector{record.data(), record.size()};
  // The control buffer must be aligned for the cmsghdr that is read and written in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int passed = write_end.get();
  std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  ASSERT_EQ(::sendmsg(channel.front.get(), &message, 0), ssize_t(record.size()));
  // From here on the descriptor in flight is the only write end left, so the pipe's state tells
  // whether the receiver closed it.
  write_end.reset();

  std::string buffer;
  auto received = receive_record(channel.monitor.get(), buffer);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().message(), "record came with control data");
  // The copy that arrived was the pipe's last writer: its close is the end.
  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
}

TEST(ChannelTransport, TheEndOfTheChannelAndAnEmptyDatagramReadAsTheEnd) {
  Pair channel = channel_pair();
  // On this socket type an empty datagram makes a receive return 0, just as a closed peer does.
  // The front end is still open here, so this first result comes from the datagram alone.
  ASSERT_EQ(::send(channel.front.get(), "", 0, 0), 0);
  std::string buffer;
  auto empty = receive_record(channel.monitor.get(), buffer);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  channel.front.reset();
  auto ended = receive_record(channel.monitor.get(), buffer);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
}

TEST(ChannelTransport, SendingToAClosedPeerIsAnErrorNotASignal) {
  Pair channel = channel_pair();
  channel.monitor.reset();
  // A SIGPIPE left at its default action would end the test program here, so reaching the next
  // line already shows that the send raised none.
  auto sent = send_record(channel.front.get(), must(encode(ReadyRecord{})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "send a record");
  // The outer error names the operation, and the errno is kept in its cause.
  ASSERT_NE(sent.error().cause(), nullptr);
  EXPECT_EQ(sent.error().cause()->os_error(), EPIPE);
}

}  // namespace
}  // namespace velora::channel
