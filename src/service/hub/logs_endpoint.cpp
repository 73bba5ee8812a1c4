#include "service/hub/logs_endpoint.hpp"

#include "service/hub/log_buffer.hpp"

namespace velora {

http::Reply get_logs() {
  return http::Reply{200,
                     {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}},
                     {},
                     shared_log_snapshot()};
}

}  // namespace velora
