/*
 * Runs an http::Server behind a real listening Unix socket, so that tests can reach it as ordinary
 * clients. The constructor makes a fresh directory, binds and listens, creates one io_context per
 * worker, builds the server on those contexts and only then starts the worker and acceptor
 * threads. The acceptor passes each accepted descriptor to Server::serve. The shutdown callback
 * counts its runs under a mutex, and the drained methods read that count under the same mutex. The
 * destructor depends on a fixed order: stop accepting, join the workers, drop parked replies, then
 * destroy the server before the contexts it points to.
 */
#include "test_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velora::http::test {

namespace {

// Copies the path with its terminating null, so it must be shorter than the array: on Linux, where
// sun_path has 108 bytes, 107 characters fit and 108 throw.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Reads errno, so it must come right after the call it judges.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

struct TestServer::Impl {
  std::string directory;
  std::string path;
  UniqueFd listener;
  // One context per worker thread, as the service runs them.
  struct Worker {
    // The hint 1 tells Asio that a single thread runs this context.
    boost::asio::io_context io{1};
    // Keeps run() from returning while the context is idle. It is declared after io because it is
    // built from io's executor and has to be destroyed before it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::unique_ptr<Server> server;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int drained_count = 0;

  void accept_loop() {
    for (;;) {
      // The listener is blocking, so the thread sleeps here until a client comes or the listener
      // is shut down. The accepted descriptor is made non-blocking, unlike the client ends that
      // connect() returns.
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        (void)server->serve(UniqueFd(fd));
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // the listener was shut down
      }
    }
  }
};

TestServer::TestServer(unsigned threads, StallLimits limits, ServiceBounds bounds)
    : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/http-test-XXXXXX";
  check(::mkdtemp(pattern) != nullptr, "mkdtemp");
  impl_->directory = pattern;
  impl_->path = impl_->directory + "/server.sock";

  impl_->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(impl_->listener.valid(), "socket");
  sockaddr_un address = address_of(impl_->path);
  check(::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
        "bind");
  check(::listen(impl_->listener.get(), SOMAXCONN) == 0, "listen");

  std::vector<boost::asio::io_context*> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    // Each worker has its own allocation, so the io pointers collected in contexts stay valid
    // while the vector grows.
    impl_->workers.push_back(std::make_unique<Impl::Worker>());
    contexts.push_back(&impl_->workers.back()->io);
  }
  impl_->server = std::make_unique<Server>(contexts, impl_->handler, limits,
                                           std::function<void()>{}, std::move(bounds));
  for (auto& worker : impl_->workers) {
    worker->thread = std::thread([context = &worker->io] { context->run(); });
  }
  // Started last, because accept_loop uses impl_->server without checking it.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TestServer::~TestServer() {
  // A worker kept by a /hold request must be let go to be joined.
  impl_->handler->release_hold();
  ::shutdown(impl_->listener.get(), SHUT_RDWR);
  // Shutting the listener down makes the blocked accept4 fail, which ends accept_loop. After this
  // join the acceptor hands nothing more to the server.
  impl_->acceptor.join();
  for (auto& worker : impl_->workers) {
    worker->work.reset();
    // stop() makes run() return even with work outstanding, so open connections cannot delay the
    // joins below.
    worker->io.stop();
  }
  for (auto& worker : impl_->workers) worker->thread.join();
  // Parked replies hold their connections; let them go before the contexts.
  impl_->handler->drop_parked();
  impl_->server.reset();
  impl_->workers.clear();
  // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(impl_->directory, ignored);
}

const std::string& TestServer::socket_path() const { return impl_->path; }

// The connection succeeds once the kernel has queued it on the listener, so the acceptor may not
// have taken it yet when this returns.
UniqueFd TestServer::connect() const {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(fd.valid(), "socket");
  sockaddr_un address = address_of(impl_->path);
  check(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
  return fd;
}

Server& TestServer::server() { return *impl_->server; }

const FakeHandler& TestServer::handler() const { return *impl_->handler; }

std::vector<std::thread::id> TestServer::worker_threads() const {
  std::vector<std::thread::id> ids;
  for (const auto& worker : impl_->workers) ids.push_back(worker->thread.get_id());
  return ids;
}

void TestServer::shutdown() {
  // The callback holds a plain Impl pointer, so it must not run after impl_ is gone. It counts
  // rather than sets a flag, which lets a test notice a second run.
  impl_->server->shutdown([impl = impl_.get()] {
    std::lock_guard lock(impl->mutex);
    ++impl->drained_count;
    impl->changed.notify_all();
  });
}

bool TestServer::wait_drained(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is tested before waiting, so a drain that finished earlier returns true at once;
  // a timeout returns false.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->drained_count > 0; });
}

bool TestServer::drained() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->drained_count > 0;
}

int TestServer::drained_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->drained_count;
}

}  // namespace velora::http::test
