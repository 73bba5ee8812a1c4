#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_handler.hpp"
#include "http/server.hpp"
#include "support/unique_fd.hpp"

namespace velora::http::test {

// An http::Server on a few worker threads (each with its own io_context), fed
// by a real listening Unix socket in a fresh temporary directory, with a
// FakeHandler.
class TestServer {
 public:
  explicit TestServer(unsigned threads = 4, StallLimits limits = {}, ServiceBounds bounds = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& socket_path() const;
  // A connected, blocking client socket.
  UniqueFd connect() const;
  Server& server();
  const FakeHandler& handler() const;
  // The worker threads that run the server's contexts.
  std::vector<std::thread::id> worker_threads() const;

  // Starts the server's shutdown; drained() turns true once on_drained ran.
  void shutdown();
  bool wait_drained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool drained() const;
  // How many times on_drained ran.
  int drained_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velora::http::test
