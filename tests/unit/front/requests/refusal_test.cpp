#include "front/requests/refusal.hpp"

#include <gtest/gtest.h>

#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

using test::bytes_of;
using test::Headers;
using test::ReplyBytes;

TEST(HandleRejection, EveryKindGetsItsFixedReply) {
  const Headers json = test::JSON_HEADERS;
  const Headers close = {{"content-type", "application/json"}, {"connection", "close"}};
  const Headers protocol = {{"content-type", "application/json"}, {"x-zorv-helper-protocol", "6"}};
  struct Case {
    RefusalKind kind;
    ReplyBytes reply;
  };
  const Case cases[] = {
      {RefusalKind::NoRoute,
       {404, json, R"({"code":"notFound","message":"Helper endpoint not found"})"}},
      {RefusalKind::ForbiddenClient,
       {403, close,
        R"({"code":"invalidRequest","message":"browser origins and non-local hosts are not allowed"})"}},
      {RefusalKind::BadPingQuery,
       {400, protocol, R"({"code":"invalidRequest","message":"invalid ping query"})"}},
      {RefusalKind::BadJsonBody,
       {400, json, R"({"code":"invalidRequest","message":"invalid JSON request body"})"}},
      {RefusalKind::BodyTooLarge,
       {413, close, R"({"code":"invalidRequest","message":"request body exceeds 4096 bytes"})"}},
      {RefusalKind::MissingLength,
       {411, json, R"({"code":"invalidRequest","message":"request body length is required"})"}},
      {RefusalKind::BadHeaderValue,
       {400, json, R"({"code":"invalidRequest","message":"invalid request header"})"}},
      {RefusalKind::WrongMethod,
       {405, json,
        R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})"}},
      {RefusalKind::WrongContentType,
       {500, json, R"({"code":"internalError","message":"unhandled Helper request rejection"})"}},
      {RefusalKind::BodyReadFailure,
       {500, json, R"({"code":"internalError","message":"unhandled Helper request rejection"})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(handle_rejection(c.kind)), c.reply) << static_cast<int>(c.kind);
  }
}

// The HTTP layer's own refusals are JSON error replies like the tree's; a
// control byte in a field value gets exactly the guard's reply.
TEST(HandleLayerRefusal, EveryKindGetsItsJsonReply) {
  const Headers close = {{"content-type", "application/json"}, {"connection", "close"}};
  struct Case {
    http::LayerRefusal refusal;
    ReplyBytes reply;
  };
  const Case cases[] = {
      {http::LayerRefusal::Malformed,
       {400, close, R"({"code":"invalidRequest","message":"malformed HTTP request"})"}},
      {http::LayerRefusal::HeadTooLarge,
       {431, close, R"({"code":"invalidRequest","message":"request header fields too large"})"}},
      {http::LayerRefusal::BadHeaderValue, bytes_of(handle_rejection(RefusalKind::BadHeaderValue))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of(handle_layer_refusal(c.refusal)), c.reply)
        << static_cast<int>(c.refusal);
  }
}

}  // namespace
}  // namespace velora
