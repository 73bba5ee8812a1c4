#include "front/requests/refusal.hpp"

#include <string>
#include <string_view>

#include "shared/protocol.hpp"
#include "shared/replies.hpp"

namespace velora {
namespace {

enum class ExtraHeader { None, ConnectionClose, Protocol };

struct RejectionRow {
  RefusalKind kind;
  unsigned status;
  std::string_view code;
  std::string_view message;
  ExtraHeader extra;
};

// Checked top to bottom; a kind not listed is an internal error.
constexpr RejectionRow REJECTIONS[] = {
    {RefusalKind::NoRoute, 404, "notFound", "Helper endpoint not found", ExtraHeader::None},
    {RefusalKind::ForbiddenClient, 403, "invalidRequest",
     "browser origins and non-local hosts are not allowed", ExtraHeader::ConnectionClose},
    {RefusalKind::BadPingQuery, 400, "invalidRequest", "invalid ping query", ExtraHeader::Protocol},
    {RefusalKind::BadJsonBody, 400, "invalidRequest", "invalid JSON request body",
     ExtraHeader::None},
    {RefusalKind::BodyTooLarge, 413, "invalidRequest", "request body exceeds 4096 bytes",
     ExtraHeader::ConnectionClose},
    {RefusalKind::MissingLength, 411, "invalidRequest", "request body length is required",
     ExtraHeader::None},
    {RefusalKind::BadHeaderValue, 400, "invalidRequest", "invalid request header",
     ExtraHeader::None},
    {RefusalKind::WrongMethod, 405, "invalidRequest", "Helper endpoint does not accept this method",
     ExtraHeader::None},
};

void add_header(http::Reply& reply, ExtraHeader extra) {
  switch (extra) {
    case ExtraHeader::None:
      return;
    case ExtraHeader::ConnectionClose:
      reply.headers.emplace_back("connection", "close");
      return;
    case ExtraHeader::Protocol:
      reply.headers.emplace_back(PROTOCOL_HEADER, PROTOCOL_VERSION);
      return;
  }
}

}  // namespace

http::Reply handle_rejection(RefusalKind kind) {
  for (const RejectionRow& row : REJECTIONS) {
    if (row.kind != kind) continue;
    http::Reply reply = error_response(row.code, std::string(row.message), row.status);
    add_header(reply, row.extra);
    return reply;
  }
  return error_response("internalError", "unhandled Helper request rejection", 500);
}

http::Reply handle_layer_refusal(http::LayerRefusal refusal) {
  http::Reply reply;
  switch (refusal) {
    case http::LayerRefusal::BadHeaderValue:
      // A Host or Origin value with a control byte, or a second Host field,
      // refused by the parser before the guard could: the guard's own reply.
      return handle_rejection(RefusalKind::BadHeaderValue);
    case http::LayerRefusal::HeadTooLarge:
      reply = error_response("invalidRequest", "request header fields too large", 431);
      break;
    case http::LayerRefusal::Malformed:
    default:
      reply = error_response("invalidRequest", "malformed HTTP request", 400);
      break;
  }
  add_header(reply, ExtraHeader::ConnectionClose);
  return reply;
}

}  // namespace velora
