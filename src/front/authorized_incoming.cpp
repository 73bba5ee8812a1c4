#include "front/authorized_incoming.hpp"

#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "shared/log_buffer.hpp"
#include "support/error.hpp"

namespace velora {

namespace asio = boost::asio;

std::optional<uid_t> peer_uid(int connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  static_assert(sizeof(ucred) == 12);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
  if (length != sizeof credentials) return {};
  return credentials.uid;
}

AuthorizedIncoming::AuthorizedIncoming(asio::io_context& io, UniqueFd listener, OwnerIdentity owner,
                                       PeerLookup lookup)
    : listener_(io), owner_(owner), lookup_(std::move(lookup)), retry_pause_(io) {
  boost::system::error_code error;
  listener_.assign(listener.get(), error);
  if (error) throw boost::system::system_error(error, "register the listening socket");
  listener.release();
}

asio::awaitable<UniqueFd> AuthorizedIncoming::next() {
  while (true) {
    if (closed_) throw boost::system::system_error(asio::error::operation_aborted);
    if (pausing_) {
      co_await retry_pause_.async_wait(asio::use_awaitable);
      pausing_ = false;
      continue;
    }
    // accept4 ourselves: Asio's accept sets neither flag, and an inheritable
    // connection would leak into every Core started later.
    UniqueFd connection(
        ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        co_await listener_.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::use_awaitable);
        continue;
      }
      if (error == EINTR) continue;
      accept_failed(Error::from_errno(error));
      continue;
    }
    std::optional<uid_t> uid = lookup_(connection.get());
    if (uid && *uid == owner_.uid) co_return connection;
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
  listener_.close(ignored);
}

}  // namespace velora
