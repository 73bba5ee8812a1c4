/*
 * Checks ensure_secure_location and ensure_secure_ancestors on real files whose owners and modes
 * are changed, which is why the fixture insists on root. SetUp builds a fresh tree that passes
 * both checks; the tests then alter single entries and compare the result with the exact refusal
 * text. The first function judges the named path itself, while the second judges the directories
 * above it and accepts a root-owned sticky one.
 */
#include "install/secure_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velora {
namespace {

// Begins with a blank because refusal_for puts the path directly in front of it.
const std::string REFUSAL =
    " must be owned by root and not writable by group or others to run as a service; install the "
    "package instead of running an unpacked bundle";

// base/a/b/exe, all root-owned with mode 0755, under the system's /tmp (a
// root-owned sticky directory, like most places a package could land in).
class SecureLocation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these checks need root to set owners";
    std::string pattern = "/tmp/secure-location-XXXXXX";
    // The name is filled into the string's own buffer; its length does not change.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base = pattern;
    a = base + "/a";
    b = a + "/b";
    exe = b + "/exe";
    // mkdtemp creates the directory with mode 0700, so it is brought to the same mode as the rest
    // of the tree.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    make_file(exe, 0755);
    // If something above a were already refused, the later tests would fail for reasons outside
    // their tree, so the setup stops here with the path named.
    auto above = ensure_secure_ancestors(a);
    ASSERT_TRUE(above) << "the system's /tmp or / is not a safe place for this test: "
                       << above.error().message();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp; base is still empty if that happened before the
    // directory was made.
    if (!base.empty()) std::filesystem::remove_all(base);
  }

  static void make_file(const std::string& path, mode_t mode) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // The umask limits the mode of a newly created file, so the exact mode is set afterwards.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Changes the owner first and the mode second, because a chown can clear the set-ID bits. The
  // group always becomes 0.
  static void set(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string refusal_for(const std::string& path) { return path + REFUSAL; }

  std::string base, a, b, exe;
};

TEST_F(SecureLocation, AcceptsRootOwnedWriteProtectedPaths) {
  EXPECT_TRUE(ensure_secure_location(exe));
  EXPECT_TRUE(ensure_secure_location(b));
  EXPECT_TRUE(ensure_secure_ancestors(b));
}

// Only the owner and the two write bits count: the group, the other bits and
// the kind of file do not.
TEST_F(SecureLocation, LooksOnlyAtOwnerAndWriteBits) {
  ASSERT_EQ(::chown(exe.c_str(), 0, 1000), 0);
  // None of these modes contains 0020 or 0002, the write bits for group and others; 04755 adds
  // only the set-user-ID bit, and 0000 grants nothing at all.
  for (mode_t mode : {0755, 0700, 0000, 04755, 0644}) {
    ASSERT_EQ(::chmod(exe.c_str(), mode), 0);
    EXPECT_TRUE(ensure_secure_location(exe)) << std::oct << mode;
  }
}

TEST_F(SecureLocation, RefusesOtherOwnersAndWritableModes) {
  struct Case {
    uid_t uid;
    mode_t mode;
  };
  // 0775 has the group's write bit, 0757 the others' and 0777 both. 01777 shows that the sticky
  // bit does not excuse the location itself. With owner 1000 even 0555 is refused, since an owner
  // can give write permission back.
  for (Case c : {Case{1000, 0755}, Case{0, 0775}, Case{0, 0757}, Case{0, 0777}, Case{0, 01777},
                 Case{1000, 0555}}) {
    set(exe, c.uid, c.mode);
    auto result = ensure_secure_location(exe);
    ASSERT_FALSE(result) << c.uid << " " << std::oct << c.mode;
    EXPECT_EQ(result.error().message(), refusal_for(exe));
    // The refusal is a judgement on owner and mode, not a failed system call, so it carries no
    // cause.
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

TEST_F(SecureLocation, FollowsSymbolicLinks) {
  std::string link = b + "/link";
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  // The link's own owner is not what root would run.
  ASSERT_EQ(::lchown(link.c_str(), 1000, 1000), 0);
  EXPECT_TRUE(ensure_secure_location(link));
  set(exe, 1000, 0755);
  // Only the target's owner changed, yet the message names the link, the path that was asked
  // about.
  auto result = ensure_secure_location(link);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), refusal_for(link));
}

TEST_F(SecureLocation, ReportsAPathItCannotInspect) {
  // The byte FF cannot occur in UTF-8, so the message is expected to show U+FFFD, encoded as EF BF
  // BD, in its place.
  std::string missing = b + "/missing\xFF";
  auto result = ensure_secure_location(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            (std::vector<std::string>{"inspect " + b + "/missing\xEF\xBF\xBD",
                                      "No such file or directory (os error 2)"}));
  EXPECT_EQ(result.error().cause()->os_error(), ENOENT);
}

TEST_F(SecureLocation, ShowsAnInvalidPathLossily) {
  std::string odd = b + "/odd\xFF";
  make_file(odd, 0755);
  set(odd, 1000, 0755);
  // The refusal is about the owner, so the file was found under its real bytes; only the displayed
  // path is altered.
  auto result = ensure_secure_location(odd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), refusal_for(b + "/odd\xEF\xBF\xBD"));
}

TEST_F(SecureLocation, RefusesAnAncestorOthersCouldRenameEntriesIn) {
  struct Case {
    uid_t uid;
    mode_t mode;
  };
  // The sticky bit does not help when user 1000 owns the directory, because a directory's owner
  // may rename entries in it regardless. Hence 1000 with 01777 is refused although root with 01777
  // is accepted.
  for (Case c : {Case{0, 0775}, Case{0, 0777}, Case{0, 0757}, Case{1000, 0755}, Case{1000, 01777},
                 Case{1000, 01755}}) {
    set(a, c.uid, c.mode);
    auto result = ensure_secure_ancestors(b);
    ASSERT_FALSE(result) << c.uid << " " << std::oct << c.mode;
    EXPECT_EQ(result.error().message(), refusal_for(a));
  }
}

TEST_F(SecureLocation, AcceptsARootOwnedStickyAncestor) {
  // In a sticky directory other users can rename or remove only their own entries, so they cannot
  // replace the root-owned b even with mode 01777.
  for (mode_t mode : {01777, 01775, 01755}) {
    set(a, 0, mode);
    EXPECT_TRUE(ensure_secure_ancestors(b)) << std::oct << mode;
  }
}

// The directory itself is the caller's to check with the stricter rule.
TEST_F(SecureLocation, AncestorsStartAboveTheDirectory) {
  set(b, 1000, 0777);
  // b is open to everyone and owned by user 1000, but the check begins at a, its parent.
  EXPECT_TRUE(ensure_secure_ancestors(b));
  set(b, 0, 01777);
  auto strict = ensure_secure_location(b);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), refusal_for(b));
}

// With both a and base writable by all, the error names a, the nearer one; base is named only once
// a is repaired. One call therefore reports one directory.
TEST_F(SecureLocation, NamesTheHighestOfTwoInsecureAncestorsLast) {
  set(base, 0, 0777);
  set(a, 0, 0777);
  auto result = ensure_secure_ancestors(b);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), refusal_for(a));
  set(a, 0, 0755);
  result = ensure_secure_ancestors(b);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), refusal_for(base));
}

TEST(SecureAncestors, RootAndItsChildrenHaveNothingAbove) {
  EXPECT_TRUE(ensure_secure_ancestors("/"));
  // This directory does not exist and the call still succeeds, so the path itself is not
  // inspected.
  EXPECT_TRUE(ensure_secure_ancestors("/nonexistent-directory-of-no-one"));
}

}  // namespace
}  // namespace velora
