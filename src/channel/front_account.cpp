#include "channel/front_account.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace velora::channel {

Result<FrontAccount> find_front_account(const OwnerIdentity& owner) {
  const std::string name(FRONT_ACCOUNT);
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  int status;
  while ((status = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Besides an empty answer, POSIX lets a name service say "no such name"
  // with one of these.
  bool missing = found == nullptr && (status == 0 || status == ENOENT || status == ESRCH ||
                                      status == EBADF || status == EPERM);
  if (missing) return Error("system account " + name + " does not exist");
  if (status != 0) {
    return Error::from_errno(status).context("look up system account " + name);
  }
  if (entry.pw_uid == 0 || entry.pw_gid == 0) {
    return Error("system account " + name + " has root's ids");
  }
  if (entry.pw_uid == owner.uid || entry.pw_gid == owner.gid) {
    return Error("system account " + name + " has the owner's ids");
  }
  return FrontAccount{entry.pw_uid, entry.pw_gid};
}

}  // namespace velora::channel
