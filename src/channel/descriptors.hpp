#pragma once
// The descriptors a received message brought, whatever the channel.

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "support/unique_fd.hpp"

namespace velora::channel {

// Every descriptor of `message`'s SCM_RIGHTS data, each owned at once, so
// that none is left open unless the caller keeps it.
inline std::vector<UniqueFd> take_descriptors(msghdr& message) {
  std::vector<UniqueFd> fds;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  return fds;
}

}  // namespace velora::channel
