#include "front/requests/routes.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "front/requests/body_admission.hpp"
#include "front/requests/client_guard.hpp"
#include "front/requests/json_body.hpp"
#include "front/requests/logs_endpoint.hpp"
#include "front/requests/ping.hpp"
#include "front/requests/ping_query.hpp"
#include "front/requests/refusal.hpp"
#include "shared/replies.hpp"
#include "shared/request_forms.hpp"
#include "support/blocking_pool.hpp"

namespace velora {
namespace {

enum class Route { Ping, Start, Stop, Logs };

struct RouteEntry {
  std::string_view word;
  std::string_view method;
  Route route;
};

constexpr RouteEntry ROUTE_TABLE[] = {
    {"ping", "GET", Route::Ping},
    {"start", "POST", Route::Start},
    {"stop", "POST", Route::Stop},
    {"logs", "GET", Route::Logs},
};

// The one segment of a path like "/ping" or "/ping/", compared as sent:
// no decoding, no case folding. "/ping/x" and "/ping//" have none.
std::optional<std::string_view> only_segment(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return path;
  if (slash + 1 != path.size()) return std::nullopt;
  return path.substr(0, slash);
}

// The path and query of a target in absolute form ("http://localhost/ping?q"),
// which a server must accept as well; any other target is left as it is.
std::string_view origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return target;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(target[i])) return target;
  }
  std::string_view rest = target.substr(colon + 3);
  std::size_t path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  rest.remove_prefix(path);
  // An empty path ("http://localhost?q") stands for "/", which is no route.
  return rest.front() == '/' ? rest : std::string_view("/");
}

const RouteEntry* find_route(std::string_view path) {
  auto segment = only_segment(path);
  if (!segment) return nullptr;
  for (const RouteEntry& entry : ROUTE_TABLE) {
    if (entry.word == *segment) return &entry;
  }
  return nullptr;
}

// A request that passed every check before its handler. Its route and ping
// query travel to serve() in the request's ticket, so neither is read twice.
struct Accepted {
  Route route;
  std::size_t body_length = 0;
  PingParams ping;
};

http::Ticket ticket_of(Accepted accepted) {
  return http::Ticket{static_cast<unsigned>(accepted.route) + 1, accepted.body_length,
                      std::move(accepted.ping.core_sha256)};
}

std::optional<Route> route_of(const http::Ticket& ticket) {
  switch (ticket.kind) {
    case static_cast<unsigned>(Route::Ping) + 1:
      return Route::Ping;
    case static_cast<unsigned>(Route::Start) + 1:
      return Route::Start;
    case static_cast<unsigned>(Route::Stop) + 1:
      return Route::Stop;
    case static_cast<unsigned>(Route::Logs) + 1:
      return Route::Logs;
    default:
      return std::nullopt;
  }
}

// The guard, the route and the route's input from the head, in the order
// that decides which refusal a request gets when several would apply.
std::variant<Accepted, RefusalKind> accept(const http::RequestHead& head) {
  if (auto refusal = check_client(head.origin, head.host)) return *refusal;
  std::string_view target = origin_form(head.target);
  std::size_t question = target.find('?');
  const RouteEntry* entry = find_route(target.substr(0, question));
  if (entry == nullptr) return RefusalKind::NoRoute;
  if (head.method != entry->method) return RefusalKind::WrongMethod;
  Accepted accepted{entry->route, 0, {}};
  switch (entry->route) {
    case Route::Ping: {
      std::string_view query =
          question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
      auto params = read_ping_query(query);
      if (!params) return RefusalKind::BadPingQuery;
      accepted.ping = std::move(*params);
      break;
    }
    case Route::Start:
    case Route::Stop: {
      auto length = admit_json_body(head);
      if (const auto* refusal = std::get_if<RefusalKind>(&length)) return *refusal;
      accepted.body_length = std::get<std::size_t>(length);
      break;
    }
    case Route::Logs:
      break;
  }
  return accepted;
}

http::Reply ping_task_failed(const std::string& description) {
  return ping_response(Error("Helper ping task failed: " + description));
}

// The pool may report a failure after the job has already answered (the
// codec's callback threw, say); the client still gets exactly one reply.
class ReplyOnce {
 public:
  explicit ReplyOnce(http::Done done) : done_(std::move(done)) {}
  void deliver(http::Reply reply) {
    if (delivered_.exchange(true)) return;
    done_(std::move(reply));
  }

 private:
  http::Done done_;
  std::atomic<bool> delivered_{false};
};

class RouteTree final : public http::Handler, public std::enable_shared_from_this<RouteTree> {
 public:
  RouteTree(BlockingPool& pool, RouteHandlers handlers)
      : pool_(pool), handlers_(std::move(handlers)) {}

  http::Admission admit(const http::RequestHead& head) const override {
    auto accepted = accept(head);
    if (const auto* refusal = std::get_if<RefusalKind>(&accepted))
      return handle_rejection(*refusal);
    Accepted& checked = std::get<Accepted>(accepted);
    std::size_t length = checked.body_length;
    return http::ReadBody{length, ticket_of(std::move(checked))};
  }

  std::optional<http::Reply> serve(const http::RequestHead&, http::Ticket ticket, std::string body,
                                   const http::Later& later) const override {
    std::optional<Route> route = route_of(ticket);
    // Only admit() makes tickets; any other is a fault of the caller's.
    if (!route) return unknown_ticket();
    bool reads_body = route == Route::Start || route == Route::Stop;
    if (reads_body && body.size() != ticket.number) {
      return handle_rejection(RefusalKind::BodyReadFailure);
    }
    switch (*route) {
      case Route::Logs:
        return get_logs();
      case Route::Ping:
        run_blocking(&RouteHandlers::ping, PingParams{std::move(ticket.text)}, ping_task_failed,
                     later(), BlockingPool::JobSize::Short);
        return std::nullopt;
      case Route::Start:
        if (auto params = read_start_params(body)) {
          forward(handlers_.forward_start, std::move(*params), start_task_failed, later());
          return std::nullopt;
        }
        return handle_rejection(RefusalKind::BadJsonBody);
      case Route::Stop:
        if (auto params = read_stop_params(body)) {
          forward(handlers_.forward_stop, std::move(*params), stop_task_failed, later());
          return std::nullopt;
        }
        return handle_rejection(RefusalKind::BadJsonBody);
    }
    return unknown_ticket();
  }

  http::Reply body_read_failed() const override {
    return handle_rejection(RefusalKind::BodyReadFailure);
  }

  http::Reply layer_refusal(http::LayerRefusal refusal) const override {
    return handle_layer_refusal(refusal);
  }

 private:
  using FailureReply = http::Reply (*)(const std::string&);

  static http::Reply unknown_ticket() {
    return error_response("internalError", "unhandled Helper request rejection", 500);
  }

  // The job keeps the tree alive: a client that went away does not cancel
  // work that has started, and its effects stand. A start hashes the whole
  // Core: only a job that is over in microseconds is placed beside its
  // I/O thread.
  template <class Params>
  void run_blocking(std::function<http::Reply(const Params&)> RouteHandlers::*handler,
                    Params params, FailureReply failure, http::Done done,
                    BlockingPool::JobSize size) const {
    auto once = std::make_shared<ReplyOnce>(std::move(done));
    auto job = [self = shared_from_this(), handler, once, params = std::move(params)] {
      once->deliver((self->handlers_.*handler)(params));
    };
    auto on_failure = [once, failure](std::string description) {
      once->deliver(failure(description));
    };
    try {
      pool_.submit(std::move(job), std::move(on_failure), size);
    } catch (const std::exception& e) {
      once->deliver(failure(e.what()));
    }
  }

  template <class Params>
  static void forward(const std::function<void(Params, http::Done)>& handler, Params params,
                      FailureReply failure, http::Done done) {
    auto once = std::make_shared<ReplyOnce>(std::move(done));
    try {
      handler(std::move(params), [once](http::Reply reply) { once->deliver(std::move(reply)); });
    } catch (const std::exception& e) {
      once->deliver(failure(e.what()));
    }
  }

  BlockingPool& pool_;
  const RouteHandlers handlers_;
};

}  // namespace

std::shared_ptr<const http::Handler> routes_with(BlockingPool& pool, RouteHandlers handlers) {
  return std::make_shared<const RouteTree>(pool, std::move(handlers));
}

}  // namespace velora
