#include "monitor/reply_encoding.hpp"

#include <utility>

#include "channel/records.hpp"
#include "support/result.hpp"

namespace velora::monitor {
namespace {

// The start and stop replies are JSON, and the front is told so by code.
Result<std::string> encode_json(std::uint64_t request_id, const Reply& reply) {
  bool json = reply.headers.size() == 1 && reply.headers[0].first == "content-type" &&
              reply.headers[0].second == channel::content_type_text(channel::ContentType::Json);
  if (!json) return Error("a reply that is not JSON");
  return channel::encode(channel::ReplyRecord{request_id, reply.status, channel::ContentType::Json,
                                              std::string(reply.body_bytes())});
}

}  // namespace

std::string encode_reply(std::uint64_t request_id, const Reply& reply, FailureReply failure) {
  auto record = encode_json(request_id, reply);
  if (record) return std::move(*record);
  auto failed = encode_json(request_id, failure(record.error().message()));
  if (failed) return std::move(*failed);
  // The failure replies are short JSON; this is for a failure of those.
  return std::move(*encode_json(request_id, failure("unhandled Helper reply")));
}

}  // namespace velora::monitor
