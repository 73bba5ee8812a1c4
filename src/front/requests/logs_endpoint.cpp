#include "front/requests/logs_endpoint.hpp"

#include "shared/log_buffer.hpp"

namespace velora {

http::Reply get_logs() {
  return http::Reply{200,
                     {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}},
                     {},
                     shared_log_snapshot()};
}

}  // namespace velora
