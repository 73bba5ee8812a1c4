#include "install/secure_location.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "support/current_exe.hpp"
#include "support/utf8.hpp"

namespace velora {

namespace {

Result<struct stat> inspect(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    int error = errno;
    return Error::from_errno(error).context("inspect " + lossy_utf8(path));
  }
  return status;
}

Error not_secure(const std::string& path) {
  return Error(lossy_utf8(path) +
               " must be owned by root and not writable by group or others to run as a service; "
               "install the package instead of running an unpacked bundle");
}

bool writable_by_others(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

Result<void> ensure_secure_location(const std::string& path) {
  auto status = inspect(path);
  if (!status) return std::move(status).error();
  if (status->st_uid != 0 || writable_by_others(*status)) return not_secure(path);
  return {};
}

Result<void> ensure_secure_ancestors(const std::string& directory) {
  for (std::string ancestor = parent_directory(directory); !ancestor.empty();
       ancestor = parent_directory(ancestor)) {
    auto status = inspect(ancestor);
    if (!status) return std::move(status).error();
    // In a sticky directory nobody but root and an entry's owner may rename
    // that entry, so a root-owned one like /tmp does not open the way.
    bool sticky = (status->st_mode & S_ISVTX) != 0;
    if (status->st_uid != 0 || (writable_by_others(*status) && !sticky)) {
      return not_secure(ancestor);
    }
  }
  return {};
}

}  // namespace velora
