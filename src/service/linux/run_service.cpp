#include "service/linux/run_service.hpp"

namespace velora {

Result<void> run_service(boost::asio::io_context&, OwnerIdentity) {
  return Error("service host not built yet");
}

}  // namespace velora
