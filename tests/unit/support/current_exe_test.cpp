#include "support/current_exe.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace velora {
namespace {

constexpr const char* PROBE_ENV = "VELORA_CURRENT_EXE_PROBE";

// Started with PROBE_ENV set, this test binary prints what current_exe()
// reports, a newline, and what current_exe_at() reports through its /proc
// directory, then ends before any test runs.
[[maybe_unused]] const bool PROBE = [] {
  if (std::getenv(PROBE_ENV) == nullptr) return false;
  UniqueFd proc_self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool ok = true;
  std::string text;
  for (auto exe : {current_exe(), current_exe_at(proc_self.get())}) {
    if (!text.empty()) text += '\n';
    text += exe ? *exe : exe.error().message();
    ok = ok && exe.ok();
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}();

TEST(CurrentExe, IsTheAbsolutePathOfTheRunningBinary) {
  auto exe = current_exe();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_TRUE(exe->starts_with('/')) << *exe;
  std::error_code error;
  EXPECT_EQ(*exe, std::filesystem::canonical(program_invocation_name, error).string());
}

TEST(CurrentExe, ReadsTheSamePathThroughTheProcessesProcDirectory) {
  UniqueFd proc_self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc_self) << std::strerror(errno);
  auto exe = current_exe_at(proc_self.get());
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  auto own = current_exe();
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*exe, *own);
  // A descriptor that names no directory is an error, not a path.
  auto none = current_exe_at(-1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().os_error(), std::optional<int>(EBADF));
}

TEST(CurrentExe, ReportsLongPathsAndRawBytesWhole) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "current-exe-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path root = pattern;
  // Longer than a first guess at the buffer, with a byte that is not UTF-8.
  fs::path dir = root / std::string(120, 'a') / std::string(120, 'b') / std::string(120, 'c');
  fs::create_directories(dir);
  fs::path copy = dir / "probe \xFF binary";
  fs::copy_file("/proc/self/exe", copy);
  fs::permissions(copy, fs::perms::owner_all);

  ASSERT_EQ(::setenv(PROBE_ENV, "1", 1), 0);
  Command command;
  command.program = copy.string();
  command.argv = {copy.string()};
  command.stdin_mode = Stdio::Null;
  auto output = run_and_capture(command);
  ::unsetenv(PROBE_ENV);
  fs::remove_all(root);

  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_TRUE(WIFEXITED(output->status) && WEXITSTATUS(output->status) == 0) << output->err;
  EXPECT_EQ(output->out, copy.string() + "\n" + copy.string());
  EXPECT_EQ(parent_directory(copy.string()), dir.string());
}

TEST(ParentDirectory, DropsTheLastComponent) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/opt/velora/VeloraHelperService", "/opt/velora"},
      {"/opt/velora/ZorvCore", "/opt/velora"},
      {"/VeloraHelperService", "/"},
      {"/a b/\xFF/x", "/a b/\xFF"},
      // Nothing left once the last component is gone.
      {"/", ""},
      {"VeloraHelperService", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace velora
