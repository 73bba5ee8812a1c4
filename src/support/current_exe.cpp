/*
 * Asks the kernel for the running binary's path through readlink, and cuts a path at its last
 * slash as plain text, without consulting the file system.
 */
#include "support/current_exe.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velora {

Result<std::string> current_exe() {
  std::vector<char> buffer(256);
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == ENOENT) return Error("no /proc/self/exe available. Is /proc mounted?");
      return Error::last_os_error();
    }
    // readlink cuts a long path silently, so a full buffer counts as cut: 256 bytes returned into
    // 256 means another try with 512.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string parent_directory(const std::string& path) {
  // Trailing slashes and "." components are not part of what the kernel reports.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : "";
  return path.substr(0, slash);
}

}  // namespace velora
