#pragma once

#include <string>

namespace velora {

// GET /ping?coreSha256=...
struct PingParams {
  std::string core_sha256;
};

// POST /start body: {"address":...,"sessionId":...} or [address, sessionId].
struct StartParams {
  std::string address;
  std::string session_id;
};

// POST /stop body: {"sessionId":...} or [sessionId].
struct StopParams {
  std::string session_id;
};

}  // namespace velora
