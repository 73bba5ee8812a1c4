#pragma once

#include "http/exchange.hpp"

namespace velora {

// Why the route tree refused a request before its handler ran.
enum class RefusalKind {
  ForbiddenClient,
  NoRoute,
  WrongMethod,
  BadHeaderValue,
  BadPingQuery,
  MissingLength,
  BodyTooLarge,
  WrongContentType,
  BodyReadFailure,
  BadJsonBody,
};

// The JSON error reply for a refusal. Never fails and logs nothing.
http::Reply handle_rejection(RefusalKind kind);

// The JSON error reply for a request the HTTP layer refused before the route
// tree saw it. The layer closes the connection after it.
http::Reply handle_layer_refusal(http::LayerRefusal refusal);

}  // namespace velora
