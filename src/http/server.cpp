#include "http/server.hpp"

namespace velora::http {

struct Server::State {};
Server::Server(boost::asio::io_context&, std::shared_ptr<const Handler>) {}
Server::~Server() = default;
void Server::serve(UniqueFd) {}
void Server::shutdown(std::function<void()> on_drained) { on_drained(); }

}  // namespace velora::http
