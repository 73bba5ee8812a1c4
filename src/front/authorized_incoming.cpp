#include "front/authorized_incoming.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "channel/connections.hpp"
#include "shared/log_buffer.hpp"
#include "support/error.hpp"

namespace velora {

namespace asio = boost::asio;

AuthorizedIncoming::AuthorizedIncoming(asio::io_context& io, UniqueFd connections,
                                       OwnerIdentity owner, PeerLookup lookup)
    : connections_(io), owner_(owner), lookup_(std::move(lookup)), retry_pause_(io) {
  boost::system::error_code error;
  connections_.assign(connections.get(), error);
  if (error) throw boost::system::system_error(error, "register the connections channel");
  connections.release();
}

asio::awaitable<UniqueFd> AuthorizedIncoming::next() {
  while (true) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (pausing_) {
      co_await retry_pause_.async_wait(asio::use_awaitable);
      pausing_ = false;
      continue;
    }
    auto handed = channel::receive_connection(connections_.native_handle());
    if (!handed) {
      // Only the monitor writes there: a hand-over of another shape is a
      // fault of ours, dropped whole; a failing channel is the end of it.
      log_message("Helper front could not take a connection: " + handed.error().message(),
                  LogPriority::Error);
      if (handed.error().cause() && handed.error().cause()->os_error()) close();
      continue;
    }
    switch (handed->kind) {
      case channel::Handed::Kind::Nothing:
        co_await connections_.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::use_awaitable);
        continue;
      case channel::Handed::Kind::End:
        close();
        continue;
      case channel::Handed::Kind::Connection:
        break;
    }
    std::optional<uid_t> uid = lookup_(handed->connection.get());
    if (uid && *uid == owner_.uid) co_return std::move(handed->connection);
    // Anyone else is closed unanswered: nothing read, nothing written, nothing logged.
  }
}

void AuthorizedIncoming::accept_failed(const Error& error) {
  log_message("Helper could not accept a connection: " + error.message(), LogPriority::Error);
  // A persistent failure (no descriptors left) must neither spin nor flood the log.
  retry_pause_.expires_after(std::chrono::seconds(1));
  pausing_ = true;
}

void AuthorizedIncoming::close() {
  closed_ = true;
  retry_pause_.cancel();
  boost::system::error_code ignored;
  connections_.close(ignored);
}

}  // namespace velora
