#include "install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "install/secure_location.hpp"
#include "install/systemctl.hpp"
#include "install/unit_file.hpp"
#include "install/unit_owner.hpp"
#include "shared/owner_identity.hpp"
#include "support/current_exe.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace velora {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What lies at the unit path and is no regular file is refused before it is
// opened: opening a device node would run its driver. Nothing there is fine.
Result<void> refuse_special_file(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT ? Result<void>() : Error::last_os_error();
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return Error::from_errno(ELOOP);
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  return Error("not a regular file");
}

// In place, without a temporary file: systemd reads the unit only at the
// daemon-reload that follows. Only a regular file there is written: a link
// is not followed (its target could be any file), and nothing waits for a
// FIFO's reader. The open repeats the checks, for what appears there after
// the first look; the truncation comes after both.
Result<void> write_unit_file(std::string_view text) {
  const std::string path = UNIT_PATH;
  if (auto plain = refuse_special_file(UNIT_PATH); !plain) {
    return std::move(plain).error().context("write " + path);
  }
  UniqueFd fd(::open(UNIT_PATH, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return Error::last_os_error().context("write " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::last_os_error().context("write " + path);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context("write " + path);
  if (::ftruncate(fd.get(), 0) != 0) return Error::last_os_error().context("write " + path);
  if (auto written = write_all(fd.get(), text); !written) {
    return std::move(written).error().context("write " + path);
  }
  // An existing file keeps its old mode through the truncation.
  if (::fchmod(fd.get(), 0644) != 0) return Error::last_os_error().context("secure " + path);
  return {};
}

}  // namespace

Result<void> install() {
  auto exe = current_exe();
  if (!exe) return std::move(exe).error().context("resolve helper executable path");
  std::string directory = parent_directory(*exe);
  if (directory.empty()) return Error("helper executable has no parent directory");

  if (auto secure = ensure_secure_location(*exe); !secure) return secure;
  if (auto secure = ensure_secure_location(directory); !secure) return secure;
  if (auto secure = ensure_secure_ancestors(directory); !secure) return secure;

  auto uid = invoking_user_id();
  if (!uid) return std::move(uid).error();
  auto gid = primary_group_of(*uid);
  if (!gid) return std::move(gid).error();
  if (auto free = ensure_unit_is_free_for(*uid); !free) return free;

  auto quoted = quote_exec_start(*exe);
  if (!quoted) return std::move(quoted).error();
  if (auto written = write_unit_file(render_unit(*quoted, OwnerIdentity{*uid, *gid})); !written) {
    return written;
  }

  if (auto reloaded = run_systemctl({"daemon-reload"}); !reloaded) return reloaded;
  if (auto enabled = run_systemctl({"enable", UNIT_NAME}); !enabled) return enabled;
  return run_systemctl({"restart", UNIT_NAME});
}

Result<void> uninstall() {
  // systemd may not know the unit at all; whatever systemctl says or does
  // here, the file still goes.
  Command disable;
  disable.program = "systemctl";
  disable.argv = {"systemctl", "disable", "--now", UNIT_NAME};
  disable.stdout_mode = Stdio::Null;
  disable.stderr_mode = Stdio::Null;
  (void)run_and_wait(disable);

  if (::unlink(UNIT_PATH) != 0) {
    if (errno == ENOENT) return {};
    return Error::last_os_error().context(std::string("remove ") + UNIT_PATH);
  }
  return run_systemctl({"daemon-reload"});
}

}  // namespace velora
