#include "install/unit_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "install/unit_file.hpp"
#include "shared/owner_identity.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace velora {

namespace {

// The whole file, or empty when there is no unit file. A link or anything
// else but a regular file is no unit file either, and is neither followed
// nor waited on, and a device node is not opened: the write that comes next
// refuses it with its cause.
Result<std::optional<std::string>> read_if_present(const char* path) {
  struct stat seen;
  if (::lstat(path, &seen) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::last_os_error();
  }
  if (!S_ISREG(seen.st_mode)) return std::optional<std::string>();
  UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>();
    return Error::last_os_error();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::optional<std::uint32_t> recorded_owner(std::string_view unit_text) {
  const std::string prefix = std::string("Environment=") + OWNER_UID_ENV + "=";
  while (!unit_text.empty()) {
    std::size_t end = unit_text.find('\n');
    std::string_view line = unit_text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    unit_text.remove_prefix(end == std::string_view::npos ? unit_text.size() : end + 1);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    // Only the first owner line counts, even when it cannot be read.
    if (!is_valid_utf8(line)) return std::nullopt;
    auto uid = parse_unsigned_id(line);
    if (!uid) return std::nullopt;
    return *uid;
  }
  return std::nullopt;
}

Result<void> ensure_unit_is_free_for(std::uint32_t uid) {
  const std::string context = std::string("read ") + UNIT_PATH;
  auto text = read_if_present(UNIT_PATH);
  if (!text) return std::move(text).error().context(context);
  if (!*text) return {};
  if (!is_valid_utf8(**text)) return Error("stream did not contain valid UTF-8").context(context);
  auto owner = recorded_owner(**text);
  if (!owner || *owner == uid) return {};
  return Error("the Helper is already installed for UID " + std::to_string(*owner) +
               "; run `VeloraHelperService uninstall` as that user first");
}

}  // namespace velora
