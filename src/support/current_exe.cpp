#include "support/current_exe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velora {

namespace {

Result<std::string> read_exe_link(int directory, const char* name) {
  // The kernel reports a path of at most a page: the first read nearly
  // always fits, with no allocation but the result's.
  char first[4096];
  ssize_t n = ::readlinkat(directory, name, first, sizeof first);
  std::vector<char> buffer;
  while (n >= 0 && static_cast<std::size_t>(n) >= (buffer.empty() ? sizeof first : buffer.size())) {
    buffer.resize(buffer.empty() ? 2 * sizeof first : buffer.size() * 2);
    n = ::readlinkat(directory, name, buffer.data(), buffer.size());
  }
  if (n < 0) {
    if (errno == ENOENT) return Error("no /proc/self/exe available. Is /proc mounted?");
    return Error::last_os_error();
  }
  return std::string(buffer.empty() ? first : buffer.data(), static_cast<std::size_t>(n));
}

}  // namespace

Result<std::string> current_exe() { return read_exe_link(AT_FDCWD, "/proc/self/exe"); }

Result<std::string> current_exe_at(int proc_self) { return read_exe_link(proc_self, "exe"); }

std::string parent_directory(const std::string& path) {
  // Trailing slashes and "." components are not part of what the kernel reports.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return path.size() > 1 ? "/" : "";
  return path.substr(0, slash);
}

}  // namespace velora
