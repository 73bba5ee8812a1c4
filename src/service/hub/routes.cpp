#include "service/hub/routes.hpp"

namespace velora {

std::shared_ptr<const http::Handler> routes() { return nullptr; }

}  // namespace velora
