#include "front/requests/ping.hpp"

#include <fcntl.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "shared/core_file.hpp"
#include "shared/log_buffer.hpp"
#include "shared/pinned_digest.hpp"
#include "shared/protocol.hpp"
#include "shared/replies.hpp"
#include "support/current_exe.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace velora {
namespace {

// Exact bytes: no trimming and no case folding, so a client that writes the
// digest differently learns that it is not the build it expects.
bool matches_pinned_digest(std::string_view digest) {
  return digest == std::string_view(PINNED_CORE_SHA256, std::strlen(PINNED_CORE_SHA256));
}

http::Reply mismatch_reply() {
  http::Reply reply = error_response("coreSha256Mismatch", "Core SHA256 mismatch", 409);
  reply.headers.emplace_back(PROTOCOL_HEADER, PROTOCOL_VERSION);
  return reply;
}

// The Core is only opened, never read: hashing is the start's job.
Result<void> open_core_beside(const std::string& helper_path) {
  auto core = core_path_beside(helper_path);
  if (!core) return std::move(core).error();
  UniqueFd file(::open(core->c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Error::last_os_error();
  return {};
}

template <class OwnPath>
http::Reply ping(const PingParams& params, OwnPath own_path) {
  if (!matches_pinned_digest(params.core_sha256)) {
    log_message("Helper ping rejected a Core SHA256 mismatch", LogPriority::Warning);
    return mismatch_reply();
  }
  auto&& helper = own_path();
  Result<void> opened = helper ? open_core_beside(*helper) : Result<void>(helper.error());
  if (!opened) {
    log_message("Helper ping failed: " + opened.error().message(), LogPriority::Error);
    return ping_response(opened.error());
  }
  return ping_response(std::forward<decltype(helper)>(helper));
}

http::Reply plain_reply(unsigned status, std::string body) {
  http::Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers.reserve(2);
  reply.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  reply.headers.emplace_back(PROTOCOL_HEADER, PROTOCOL_VERSION);
  return reply;
}

}  // namespace

http::Reply ping_request(const PingParams& params) {
  return ping(params, [] { return current_exe(); });
}

http::Reply ping_request_at(const PingParams& params, int proc_self) {
  return ping(params, [proc_self] { return current_exe_at(proc_self); });
}

http::Reply ping_request_beside(const PingParams& params, const Result<std::string>& helper_path) {
  return ping(params, [&]() -> const Result<std::string>& { return helper_path; });
}

http::Reply ping_response(const Result<std::string>& helper_path) {
  if (!helper_path) return plain_reply(409, helper_path.error().message());
  return plain_reply(200, lossy_utf8(*helper_path));
}

http::Reply ping_response(Result<std::string>&& helper_path) {
  // A path that is valid UTF-8 already is its own body: no copy of it.
  if (helper_path && is_valid_utf8(*helper_path)) return plain_reply(200, std::move(*helper_path));
  return ping_response(std::as_const(helper_path));
}

}  // namespace velora
