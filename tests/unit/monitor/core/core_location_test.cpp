/*
 * Tests how the path of the Core executable is derived from the helper's path and how its content
 * is checked against a SHA-256 digest. Each VerifyCore test places a file, link or directory named
 * ZorvCore in a temporary directory and calls verify_core_beside with a chosen digest. Success
 * must yield an open descriptor along with the path and directory; failure must give the exact
 * error and leave no descriptor open.
 */
#include "monitor/core/core_location.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/current_exe.hpp"
#include "unit/shared/reply_test_support.hpp"

namespace velora {
namespace {

// FIPS 180-2 test vectors.
constexpr const char* SHA256_OF_EMPTY =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* SHA256_OF_ABC =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* SHA256_OF_MILLION_A =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Listing the directory opens a descriptor of its own, which is counted too. The result is
// therefore only good for comparing two calls.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

TEST(CorePath, IsZorvCoreBesideTheHelper) {
  EXPECT_EQ(*core_path_beside("/opt/client/VeloraHelperService"), "/opt/client/ZorvCore");
  EXPECT_EQ(*core_path_beside("/VeloraHelperService"), "/ZorvCore");
  EXPECT_EQ(*core_path_beside("/opt/a b/\xff/VeloraHelperService"), "/opt/a b/\xff/ZorvCore");
  // Neither string contains a slash, so there is no parent directory to look in and an error is
  // expected rather than a relative path.
  for (const char* helper : {"VeloraHelperService", ""}) {
    auto path = core_path_beside(helper);
    ASSERT_FALSE(path.ok()) << helper;
    EXPECT_EQ(path.error().message(), "helper executable has no parent directory");
  }
  auto own = current_exe();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*core_path(), parent_directory(*own) + "/ZorvCore");
}

class VerifyCore : public testing::Test {
 protected:
  // No test creates this file: only the directory part of its path matters for finding the Core.
  std::string helper() const { return dir.file("VeloraHelperService"); }
  test::TempDir dir;
};

TEST_F(VerifyCore, MatchingContentYieldsTheOpenFile) {
  struct Case {
    std::string content;
    const char* digest;
  };
  // Each round overwrites the same file. The empty content checks that a file of no bytes is
  // hashed and not treated as an error.
  for (const Case& c : {Case{"abc", SHA256_OF_ABC}, Case{"", SHA256_OF_EMPTY},
                        Case{std::string(1000000, 'a'), SHA256_OF_MILLION_A}}) {
    dir.write("ZorvCore", c.content);
    auto core = verify_core_beside(helper(), c.digest);
    ASSERT_TRUE(core.ok()) << core.error().message();
    EXPECT_EQ(core->executable, dir.file("ZorvCore"));
    EXPECT_EQ(core->directory, dir.path());
    ASSERT_TRUE(core->file.valid());
    EXPECT_EQ(::fcntl(core->file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(core->file.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    // The offset stands at the end, 3 for "abc", which shows that the content was read through
    // this very descriptor. A caller that wants to read from it has to rewind first.
    EXPECT_EQ(::lseek(core->file.get(), 0, SEEK_CUR), static_cast<off_t>(c.content.size()));
  }
}

TEST_F(VerifyCore, ASymlinkIsFollowedButKeptAsThePath) {
  test::TempDir elsewhere;
  std::string target = elsewhere.write("real-core", "abc");
  // The target lies in another directory under another name, so a resolved path would differ from
  // the expected executable and directory.
  ASSERT_EQ(::symlink(target.c_str(), dir.file("ZorvCore").c_str()), 0);
  auto core = verify_core_beside(helper(), SHA256_OF_ABC);
  ASSERT_TRUE(core.ok()) << core.error().message();
  EXPECT_EQ(core->executable, dir.file("ZorvCore"));
  EXPECT_EQ(core->directory, dir.path());
}

TEST_F(VerifyCore, Failures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* pinned;
    std::string message;
    std::optional<int> os_error;
  };
  // The prepare functions run later, one per round, not while the table is built. The upper-case
  // digest is that of "abc" and still mismatches, so digests are compared as text with regard to
  // case. A directory can be opened for reading on Linux and fails only when read, with EISDIR.
  const Case cases[] = {
      {"missing", [] {}, SHA256_OF_ABC, "No such file or directory (os error 2)", ENOENT},
      {"directory", [&] { ASSERT_EQ(::mkdir(dir.file("ZorvCore").c_str(), 0755), 0); },
       SHA256_OF_ABC, "Is a directory (os error 21)", EISDIR},
      {"one byte differs", [&] { dir.write("ZorvCore", "abd"); }, SHA256_OF_ABC,
       "Core executable SHA256 mismatch", std::nullopt},
      {"pinned in upper case", [&] { dir.write("ZorvCore", "abc"); },
       "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
       "Core executable SHA256 mismatch", std::nullopt},
      {"not this build's Core", [&] { dir.write("ZorvCore", "abc"); }, PINNED_CORE_SHA256,
       "Core executable SHA256 mismatch", std::nullopt},
      {"dangling link",
       [&] { ASSERT_EQ(::symlink("/nonexistent/core", dir.file("ZorvCore").c_str()), 0); },
       SHA256_OF_ABC, "No such file or directory (os error 2)", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left: a file, a directory or the link itself, whose target is
    // not followed. Nothing being there is no error.
    std::filesystem::remove_all(dir.file("ZorvCore"));
    c.prepare();
    // Counted after prepare, so that only descriptors opened by the verification can change the
    // number.
    std::size_t before = open_descriptors();
    auto core = verify_core_beside(helper(), c.pinned);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.error().message(), c.message);
    EXPECT_EQ(core.error().os_error(), c.os_error);
    EXPECT_EQ(open_descriptors(), before);
  }
}

}  // namespace
}  // namespace velora
