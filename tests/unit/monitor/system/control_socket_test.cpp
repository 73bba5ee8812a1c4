/*
 * Opens the control socket at a path in a fresh temporary directory and checks what is left on
 * disk and on the descriptor. The fixture makes the directory before each test and removes it
 * afterwards, so no test sees another's leftovers. A plain client connection serves as proof that
 * something listens. The tests cover the mode and flags, the replacing of whatever holds the name,
 * and the error chain of each step that can fail.
 */
#include "monitor/system/control_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace velora {
namespace {

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal, because mkdtemp writes the chosen name over the six X's.
    char templ[] = "/tmp/control-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    path_ = dir_ + "/helper.sock";
  }
  void TearDown() override {
    // The error_code overload reports a failure here instead of throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The kernel completes a connection to a listening Unix socket without an accept, so this needs
  // no server loop; a socket file with no listener refuses.
  bool connectable() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy is unbounded but the path is short: 26 characters of directory and 12 of
    // "/helper.sock" make 38, well inside sun_path's 108 bytes.
    std::strcpy(address.sun_path, path_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ControlSocketTest, ListensNonBlockingCloseOnExecWithMode0660) {
  auto socket = open_control_socket(path_.c_str());
  ASSERT_TRUE(socket) << socket.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_NE(::fcntl(socket->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(socket->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(connectable());
}

TEST_F(ControlSocketTest, WhateverExistsAtThePathIsReplaced) {
  struct Case {
    const char* what;
    // Returns void because the ASSERT macros used in the lambdas leave by a plain return.
    void (*make)(const std::string& path, const std::string& dir);
  };
  const Case cases[] = {
      {"a stale socket", [](const std::string& path, const std::string&) {
         auto old = open_control_socket(path.c_str());  // closed again at once: stale
         ASSERT_TRUE(old);
       }},
      {"a regular file", [](const std::string& path, const std::string&) {
         std::ofstream(path) << "x";
       }},
      {"a link to an existing file", [](const std::string& path, const std::string& dir) {
         std::ofstream(dir + "/target") << "kept";
         ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path_, dir_);
    auto socket = open_control_socket(path_.c_str());
    ASSERT_TRUE(socket) << socket.error().message();
    EXPECT_TRUE(connectable());
    // Clears the name for the next case's make, and fails if the socket had no name on disk.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
  // The link went, not its target.
  std::ifstream target(dir_ + "/target");
  // Stays empty if the target is gone, so the comparison catches a removed target as well as an
  // overwritten one.
  std::string content;
  target >> content;
  EXPECT_EQ(content, "kept");
}

TEST_F(ControlSocketTest, StartUpFailuresNameTheirStep) {
  // A directory cannot be unlinked.
  ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
  auto in_the_way = open_control_socket(path_.c_str());
  ASSERT_FALSE(in_the_way);
  // The chain runs from the outside in: the step with its path, then the system's error.
  EXPECT_EQ(in_the_way.error().chain(),
            (std::vector<std::string>{"remove stale " + path_, "Is a directory (os error 21)"}));
  ASSERT_EQ(::rmdir(path_.c_str()), 0);

  // A dangling link does not stat, so it stays and bind finds the name taken.
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), path_.c_str()), 0);
  auto dangling = open_control_socket(path_.c_str());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().chain(),
            (std::vector<std::string>{"bind " + path_, "Address already in use (os error 98)"}));
  ASSERT_EQ(::unlink(path_.c_str()), 0);

  // With the parent directory missing there is nothing stale to remove, so the failure is reported
  // by bind.
  std::string missing = dir_ + "/zorv/helper.sock";
  auto no_directory = open_control_socket(missing.c_str());
  ASSERT_FALSE(no_directory);
  EXPECT_EQ(no_directory.error().chain(),
            (std::vector<std::string>{"bind " + missing, "No such file or directory (os error 2)"}));
  EXPECT_EQ(no_directory.error().cause()->os_error(), ENOENT);
}

}  // namespace
}  // namespace velora
