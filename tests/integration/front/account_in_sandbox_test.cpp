// The front's system account as every test sandbox holds it: private copies
// of the account files, bind-mounted inside, with ids of the sandbox's own;
// the host's files stay as they are. The sandbox probe looks the account up
// and enters the front's sandbox with the front's own code.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

constexpr const char* PROBE_PATH = "/opt/probe/sandbox_probe";
const std::vector<std::string> ACCOUNT_FILES{"/etc/passwd", "/etc/group", "/etc/shadow",
                                             "/etc/gshadow"};

std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// What a test can see of a file changing: its bytes, inode, mode, owner and times.
std::string fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream out;
  out << st.st_ino << ' ' << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':'
      << st.st_gid << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' '
      << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec << '\n'
      << host_file(path);
  return out.str();
}

std::map<std::string, std::string> fingerprints() {
  std::map<std::string, std::string> all;
  for (const auto& path : ACCOUNT_FILES) all[path] = fingerprint(path);
  return all;
}

// The account as the C library's name service finds it, from inside.
std::string lookup(Sandbox& sandbox) {
  return sandbox.as_root([] {
    std::ostringstream out;
    if (passwd* user = ::getpwnam(FRONT_ACCOUNT_NAME)) {
      out << "user " << user->pw_uid << ':' << user->pw_gid << ' ' << user->pw_dir << ' '
          << user->pw_shell;
    } else {
      out << "no user";
    }
    if (group* found = ::getgrnam(FRONT_ACCOUNT_NAME)) {
      out << ", group " << found->gr_gid << " members " << (found->gr_mem[0] == nullptr ? 0 : 1);
    } else {
      out << ", no group";
    }
    return out.str();
  });
}

// Lines of the account in a file inside.
std::vector<std::string> account_lines(Sandbox& sandbox, const std::string& path) {
  std::vector<std::string> found;
  std::istringstream lines(sandbox.read_file(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(std::string(FRONT_ACCOUNT_NAME) + ":")) found.push_back(line);
  }
  return found;
}

std::string without_account(const std::string& content) {
  std::string kept;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(std::string(FRONT_ACCOUNT_NAME) + ":")) kept += line + "\n";
  }
  return kept;
}

// Every uid of the host's passwd and gid of its group.
std::set<unsigned long> host_ids() {
  std::set<unsigned long> ids;
  for (const char* path : {"/etc/passwd", "/etc/group"}) {
    std::istringstream lines(host_file(path));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 3; ++i) std::getline(fields, field, ':');
      ids.insert(std::strtoul(field.c_str(), nullptr, 10));
    }
  }
  return ids;
}

TEST(FrontAccountInSandbox, IsThereInsideWithIdsOfItsOwnAndTheHostsFilesStayAsTheyWere) {
  auto before = fingerprints();
  {
    Sandbox first;
    Sandbox second;
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    auto one = first.front_account();
    auto other = second.front_account();
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(one->uid, other->uid);
    auto taken = host_ids();
    for (const auto& ids : {*one, *other}) {
      EXPECT_EQ(ids.uid, ids.gid);
      EXPECT_GE(ids.uid, 2000000000u);
      EXPECT_NE(ids.uid, first.owner_uid());
      EXPECT_NE(ids.uid, first.owner_gid());
      EXPECT_FALSE(taken.contains(ids.uid)) << ids.uid << " is the host's";
    }
    std::string id = std::to_string(one->uid);
    EXPECT_EQ(lookup(first), "user " + id + ":" + id + " /nonexistent /usr/sbin/nologin, group " +
                                 id + " members 0");
    // The host's lines, and the account's in place of any the host has.
    EXPECT_EQ(first.read_file("/etc/passwd"),
              without_account(host_file("/etc/passwd")) + "_zorv-helper:x:" + id + ":" + id +
                  ":Velora helper front:/nonexistent:/usr/sbin/nologin\n");
    EXPECT_EQ(first.read_file("/etc/group"),
              without_account(host_file("/etc/group")) + "_zorv-helper:x:" + id + ":\n");
    // The copies keep the originals' modes and owners: shadow stays root's.
    for (const auto& path : ACCOUNT_FILES) {
      SCOPED_TRACE(path);
      struct stat host {};
      if (::stat(path.c_str(), &host) != 0) {
        EXPECT_FALSE(first.exists(path));
        continue;
      }
      auto copy = first.file_info(path);
      ASSERT_TRUE(copy.has_value());
      EXPECT_EQ(copy->mode, host.st_mode);
      EXPECT_EQ(copy->uid, host.st_uid);
      EXPECT_EQ(copy->gid, host.st_gid);
      ASSERT_EQ(account_lines(first, path).size(), 1u);
      // No password: locked.
      if (path.ends_with("shadow")) {
        EXPECT_TRUE(account_lines(first, path)[0].starts_with("_zorv-helper:!"));
      }
    }
    // Nothing of the copies lies about in the sandbox's /run.
    EXPECT_EQ(first.list_directory("/run"), std::vector<std::string>{"zorv"});
    EXPECT_EQ(fingerprints(), before);
  }
  EXPECT_EQ(fingerprints(), before);
}

TEST(FrontAccountInSandbox, LeftOutItIsMissingAndTheFrontRefusesToServe) {
  SandboxOptions options;
  options.with_front_account = false;
  options.extra_files = {{PROBE_PATH, host_file(SANDBOX_PROBE_BINARY), 0755}};
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.ready());
  EXPECT_FALSE(sandbox.front_account().has_value());
  EXPECT_EQ(lookup(sandbox), "no user, no group");
  for (const auto& path : ACCOUNT_FILES) {
    SCOPED_TRACE(path);
    if (sandbox.exists(path)) {
      EXPECT_EQ(account_lines(sandbox, path), std::vector<std::string>{});
    }
  }
  RunResult run = sandbox.run_program({PROBE_PATH, "serve"});
  EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
  EXPECT_EQ(run.err, "Error: system account _zorv-helper does not exist\n");
}

// The front's own lookup and sandbox entry, under the ids the sandbox reports.
TEST(FrontAccountInSandbox, TheFrontRunsUnderTheIdsTheSandboxReports) {
  SandboxOptions options;
  options.extra_files = {{PROBE_PATH, host_file(SANDBOX_PROBE_BINARY), 0755}};
  Sandbox sandbox(options);
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.front_account().has_value());
  // LeakSanitizer's check at exit traces the process from a child, which the
  // filter rightly refuses.
  const char* asan = std::getenv("ASAN_OPTIONS");
  RunResult run = sandbox.run_program(
      {PROBE_PATH, "serve"},
      {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}});
  ASSERT_TRUE(run.exited(0)) << describe_status(run.status) << "\n" << run.err;
  std::string id = std::to_string(sandbox.front_account()->uid);
  std::string all = id + "\t" + id + "\t" + id + "\t" + id;
  EXPECT_NE(run.out.find("Uid:\t" + all + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Gid:\t" + all + "\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velora::test
