// `install` and `uninstall` run as root by the real binary inside the
// sandbox, with fake `systemctl` and `id` programs first on PATH that record
// their arguments and behave as each test tells them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/test_paths.hpp"

namespace velora::test {
namespace {

constexpr const char* FAKE_BIN = "/run/fake-bin";
constexpr const char* CALLS = "/run/fake-bin/calls";
constexpr const char* FAKE_PATH = "/run/fake-bin:/usr/bin:/bin";
// Used as the whole PATH. SetUp makes the directory empty, so neither systemctl nor id is found
// unless a test puts one there.
constexpr const char* NO_SYSTEMCTL_PATH = "/run/no-bin";

// Starts with a blank because the test puts the offending path directly in front.
const std::string REFUSAL_TAIL =
    " must be owned by root and not writable by group or others to run as a service; install the "
    "package instead of running an unpacked bundle\n";
const std::string UNNAMEABLE_TAIL =
    " contains a control character, a quote or a backslash and cannot be named in a unit file; "
    "install the package into a plain directory\n";

// The complete unit, compared byte for byte, so a change to the helper's template must be repeated
// here. exec_start is passed with its quotes. The gid appears twice, as the service's group and as
// the owner's gid.
std::string unit_text(const std::string& exec_start, unsigned uid, unsigned gid) {
  return "[Unit]\n"
         "Description=Velora Helper starts the Velora Core with the privileges TUN mode needs.\n"
         "After=nftables.service iptables.service\n"
         "StartLimitIntervalSec=60\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec_start + "\n"
         "Group=" + std::to_string(gid) + "\n"
         "Environment=ZORV_HELPER_OWNER_UID=" + std::to_string(uid) + "\n"
         "Environment=ZORV_HELPER_OWNER_GID=" + std::to_string(gid) + "\n"
         "RuntimeDirectory=zorv\n"
         "RuntimeDirectoryMode=0755\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

const std::string INSTALLED_UNIT = unit_text("\"/opt/velora/VeloraHelperService\"", 1000, 1001);

// The order matters as much as the entries: the owner's group is settled first, and systemd has to
// reload before it can enable and restart the new unit.
const std::vector<std::string> FULL_INSTALL = {"id -g 1000", "systemctl daemon-reload",
                                               "systemctl enable zorv-helper",
                                               "systemctl restart zorv-helper"};

std::string with_report(const std::string& message) { return "Error: " + message + "\n"; }
// The form with a single cause, which is indented by four blanks and has no number.
std::string with_report(const std::string& message, const std::string& cause) {
  return "Error: " + message + "\n\nCaused by:\n    " + cause + "\n";
}

// GoogleTest builds a new fixture for each test, so each test has a fresh sandbox with an empty
// unit directory. Within a test, every run of the helper shares that sandbox.
class InstallTest : public testing::Test {
 protected:
  // The directories must exist before the scripts are written into them. The defaults make a plain
  // install succeed, and a test changes only what it is about. A fatal failure here makes
  // GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_TRUE(sandbox.ready());
    ASSERT_TRUE(sandbox.make_directory(FAKE_BIN));
    ASSERT_TRUE(sandbox.make_directory(NO_SYSTEMCTL_PATH));
    fake_systemctl();
    fake_id("echo 1001");
  }

  // `cases` goes inside a `case "$1" in ... esac` after the call is
  // recorded and the messages written; without a match it exits 0.
  void fake_systemctl(const std::string& cases = "") {
    // Recording and messages come before the case, so a call that is told to fail still leaves its
    // line. With "enable) exit 3;;" the call "systemctl enable zorv-helper" is recorded, prints
    // both messages and then exits 3. Calling this again replaces the script.
    ASSERT_TRUE(sandbox.write_file(std::string(FAKE_BIN) + "/systemctl",
                                   "#!/bin/sh\n"
                                   "printf 'systemctl %s\\n' \"$*\" >> " + std::string(CALLS) + "\n"
                                   "echo \"systemctl says $*\"\n"
                                   "echo \"systemctl warns $*\" >&2\n"
                                   "case \"$1\" in\n" + cases + "\nesac\n"
                                   "exit 0\n",
                                   0755));
  }
  // The body supplies what id prints and how it exits: "echo 1001" makes 1001 the invoking user's
  // primary group. An empty body prints nothing.
  void fake_id(const std::string& body) {
    ASSERT_TRUE(sandbox.write_file(std::string(FAKE_BIN) + "/id",
                                   "#!/bin/sh\n"
                                   "printf 'id %s\\n' \"$*\" >> " + std::string(CALLS) + "\n" +
                                       body + "\n",
                                   0755));
  }

  // The extras are appended, and the tests count on a later entry replacing an earlier one of the
  // same name: {"PKEXEC_UID", std::nullopt} takes away the default 1000. SUDO_UID is removed by
  // default, so that PKEXEC_UID alone names the user.
  static EnvOverrides installer_env(EnvOverrides extra = {}) {
    EnvOverrides env = {{"PATH", FAKE_PATH}, {"PKEXEC_UID", "1000"}, {"SUDO_UID", std::nullopt}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  RunResult install(EnvOverrides extra = {}) {
    return sandbox.run_helper({"install"}, installer_env(std::move(extra)));
  }
  RunResult uninstall(EnvOverrides extra = {}) {
    return sandbox.run_helper({"uninstall"}, installer_env(std::move(extra)));
  }
  // The helper started from another path, as root, with a umask of 077 when asked.
  RunResult install_from(const std::string& helper, bool umask_077 = false) {
    std::string umask = umask_077 ? "umask 077 && " : "";
    // The path reaches the shell as $0 and not as part of the script, so blanks, quotes or dollar
    // signs in it are not interpreted. exec replaces the shell, which makes the exit status the
    // helper's own.
    return sandbox.run_program({"/bin/sh", "-c", umask + "exec \"$0\" install", helper},
                               installer_env());
  }

  // No file means that nothing was called and gives an empty list. Otherwise there is one entry
  // per line, without its line feed: "id -g 1000\nsystemctl daemon-reload\n" gives two entries and
  // no empty third.
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    auto text = sandbox.read_file(CALLS);
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      lines.push_back(text->substr(start, end - start));
      // A last line without a line feed has already been added whole by substr, so the loop can
      // stop.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // A root-owned copy of the sandbox's helper at `path`; its directories are
  // made root-owned with mode 0755 where missing.
  void place_helper(const std::string& path) {
    // The work is done as root inside the sandbox and reports back as text. The path is captured
    // by value, as the code runs in another process.
    std::string result = sandbox.as_root([path] {
      ::umask(022);
      std::error_code error;
      std::filesystem::path target(path);
      std::filesystem::create_directories(target.parent_path(), error);
      if (error) return "mkdir: " + error.message();
      // Overwriting is allowed because tests place the helper again at the same path in each
      // round.
      std::filesystem::copy_file(HELPER_PATH, target,
                                 std::filesystem::copy_options::overwrite_existing, error);
      if (error) return "copy: " + error.message();
      // Sets the mode outright, so that it depends neither on the source file nor on what an
      // earlier round left.
      if (::chmod(path.c_str(), 0755) != 0) return std::string("chmod failed");
      return std::string("ok");
    });
    ASSERT_EQ(result, "ok") << path;
  }
  void set_owner_and_mode(const std::string& path, uid_t uid, mode_t mode) {
    // The group is set to root's every time, so a case that gives group write access does so for
    // group 0, and the installer must refuse even that.
    std::string result = sandbox.as_root([path, uid, mode] {
      if (::chown(path.c_str(), uid, 0) != 0) return std::string("chown failed");
      if (::chmod(path.c_str(), mode) != 0) return std::string("chmod failed");
      return std::string("ok");
    });
    ASSERT_EQ(result, "ok") << path;
  }

  // Any output of systemd-analyze counts as a failure: it only warns about
  // bad keys and values.
  void expect_systemd_accepts_unit() {
    // The text is checked from a copy that keeps the unit's file name, since systemd takes the
    // unit's name and type from it. systemd-analyze also looks for the program in ExecStart, so
    // the helper must still be at the path the unit names.
    auto unit = sandbox.read_file(UNIT_PATH);
    ASSERT_TRUE(unit);
    ASSERT_TRUE(sandbox.make_directory("/tmp/verify"));
    ASSERT_TRUE(sandbox.write_file("/tmp/verify/zorv-helper.service", *unit));
    RunResult verify = sandbox.run_program(
        {"/usr/bin/systemd-analyze", "verify", "/tmp/verify/zorv-helper.service"},
        {{"PATH", "/usr/bin:/bin"}, {"SYSTEMD_LOG_COLOR", "0"}});
    EXPECT_TRUE(verify.exited(0)) << describe_status(verify.status) << verify.failure;
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, "");
  }

  // For refusals that come before the installer does anything, even before it asks id for the
  // group.
  void expect_nothing_written_or_run() {
    EXPECT_FALSE(sandbox.exists(UNIT_PATH));
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }

  Sandbox sandbox;
};

TEST_F(InstallTest, WritesTheUnitAndHasSystemdLoadEnableAndRestartIt) {
  RunResult run = install();
  EXPECT_TRUE(run.exited(0)) << describe_status(run.status) << run.failure << run.err;
  EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
  auto info = sandbox.file_info(UNIT_PATH);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_regular());
  EXPECT_EQ(info->permissions(), 0644u);
  EXPECT_EQ(info->uid, 0u);
  EXPECT_EQ(calls(), FULL_INSTALL);
  // systemctl's own streams are the installer's; the helper adds nothing.
  EXPECT_EQ(run.out,
            "systemctl says daemon-reload\nsystemctl says enable zorv-helper\n"
            "systemctl says restart zorv-helper\n");
  EXPECT_EQ(run.err,
            "systemctl warns daemon-reload\nsystemctl warns enable zorv-helper\n"
            "systemctl warns restart zorv-helper\n");
  expect_systemd_accepts_unit();
}

TEST_F(InstallTest, TakesSudoUidWithoutPkexecUid) {
  RunResult run = install({{"PKEXEC_UID", std::nullopt}, {"SUDO_UID", "1002"}});
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_EQ(sandbox.read_file(UNIT_PATH),
            unit_text("\"/opt/velora/VeloraHelperService\"", 1002, 1001));
  EXPECT_EQ(calls().front(), "id -g 1002");
}

// A file that existed keeps its mode through the truncation, and a new one
// gets 0666 filtered by the umask: either way the unit ends with 0644.
TEST_F(InstallTest, LeavesTheUnitWithMode0644WhateverTheUmask) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0600 file" : "new file");
    // In the first round there is nothing to remove, so a failed removal is fine as long as the
    // path is free.
    ASSERT_TRUE(sandbox.remove(UNIT_PATH) || !sandbox.exists(UNIT_PATH));
    if (existing) {
      ASSERT_TRUE(sandbox.write_file(UNIT_PATH, "[Unit]\n", 0600));
      ASSERT_EQ(sandbox.file_info(UNIT_PATH)->permissions(), 0600u);
    }
    // Under umask 077 a new file would start as 0666 & ~077 = 0600, and the existing one is 0600
    // already. Neither round reaches 0644 unless the installer sets the mode itself.
    RunResult run = install_from(HELPER_PATH, /*umask_077=*/true);
    EXPECT_TRUE(run.exited(0)) << run.err;
    EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
    auto info = sandbox.file_info(UNIT_PATH);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->permissions(), 0644u);
  }
}

TEST_F(InstallTest, ReinstallsForTheSameOwner) {
  // Path and gid differ from the new installation, but the recorded uid is the same, and that
  // alone decides whether the unit may be replaced.
  std::string previous = unit_text("\"/old/place/VeloraHelperService\"", 1000, 1000);
  ASSERT_TRUE(sandbox.write_file(UNIT_PATH, previous));
  RunResult run = install();
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
  EXPECT_EQ(calls(), FULL_INSTALL);
}

TEST_F(InstallTest, RefusesAnotherUsersInstallationAndLeavesItAlone) {
  // `recorded` is the raw text after the equals sign and `shown` the number in the report: "
  // +01001\r" has to be read as 1001.
  struct Case {
    const char* name;
    std::string recorded;
    unsigned shown;
  };
  for (const Case& c : {Case{"other user", "1001", 1001}, Case{"root", "0", 0},
                        Case{"padded with plus", " +01001\r", 1001}}) {
    SCOPED_TRACE(c.name);
    // The second line names the installing user, so these cases also show that the first line
    // decides. If the last one counted, the install would go through.
    std::string previous = "[Service]\nEnvironment=ZORV_HELPER_OWNER_UID=" + c.recorded +
                           "\nEnvironment=ZORV_HELPER_OWNER_UID=1000\n";
    ASSERT_TRUE(sandbox.write_file(UNIT_PATH, previous, 0600));
    ASSERT_TRUE(sandbox.remove(CALLS) || !sandbox.exists(CALLS));
    RunResult run = install();
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, with_report("the Helper is already installed for UID " +
                                   std::to_string(c.shown) +
                                   "; run `VeloraHelperService uninstall` as that user first"));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sandbox.read_file(UNIT_PATH), previous);
    EXPECT_EQ(sandbox.file_info(UNIT_PATH)->permissions(), 0600u);
    // The refusal comes after the group query and before any systemctl call, so the other user's
    // running service is not touched.
    EXPECT_EQ(calls(), std::vector<std::string>{"id -g 1000"});
  }
}

TEST_F(InstallTest, OverwritesAUnitWithoutARecognisableOwner) {
  // None of these names an owner: the first line is indented, "somebody" and -1 are not unsigned
  // numbers, 4294967296 does not fit into 32 bits, and the last two have no such line. In the
  // second text the unusable first entry settles the matter, and the valid 1001 after it is not
  // consulted.
  for (const std::string& previous :
       {std::string("[Service]\n  Environment=ZORV_HELPER_OWNER_UID=1001\n"),
        std::string("Environment=ZORV_HELPER_OWNER_UID=somebody\n"
                    "Environment=ZORV_HELPER_OWNER_UID=1001\n"),
        std::string("Environment=ZORV_HELPER_OWNER_UID=-1\n"),
        std::string("Environment=ZORV_HELPER_OWNER_UID=4294967296\n"), std::string(""),
        std::string("garbage without a line feed")}) {
    SCOPED_TRACE(previous);
    ASSERT_TRUE(sandbox.write_file(UNIT_PATH, previous));
    RunResult run = install();
    EXPECT_TRUE(run.exited(0)) << run.err;
    EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
  }
}

TEST_F(InstallTest, ReportsAUnitFileItCannotRead) {
  struct Case {
    const char* name;
    std::function<bool()> make;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"not UTF-8",
       [&] {
         // The first line names the installing user, so the owner check would pass. The stray byte
         // makes the whole file unreadable as text, and the installer must then stop and not
         // overwrite it.
         return sandbox.write_file(UNIT_PATH, "Environment=ZORV_HELPER_OWNER_UID=1000\n\xFF\n");
       },
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    RunResult run = install();
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, with_report("read /etc/systemd/system/zorv-helper.service", c.cause));
    EXPECT_EQ(calls(), std::vector<std::string>{"id -g 1000"});
    ASSERT_TRUE(sandbox.remove(UNIT_PATH));
    ASSERT_TRUE(sandbox.remove(CALLS));
  }
}

// Only a regular file at the unit path is written: a link is not followed,
// whether or not its target exists, nothing waits for a FIFO's reader and no
// device node is opened.
// Whatever is there reads as no unit, and the write refuses it.
TEST_F(InstallTest, WritesNothingButARegularFileAtTheUnitPath) {
  const std::string target = "/opt/target.conf";
  auto make_fifo = [&] {
    // An empty string means success, otherwise it is the errno text, which ends up in the
    // assertion's message.
    std::string made = sandbox.as_root([] {
      return ::mkfifo(UNIT_PATH, 0644) == 0 ? std::string() : std::string(std::strerror(errno));
    });
    return made.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << made;
  };
  struct Case {
    const char* name;
    std::function<testing::AssertionResult()> make;
    std::string cause;
  };
  const Case cases[] = {
      {"a link to another file",
       [&] {
         auto written = sandbox.write_file(target, "keep me\n", 0600);
         return written ? sandbox.make_symlink(target, UNIT_PATH) : written;
       },
       "Too many levels of symbolic links (os error 40)"},
      {"a dangling link", [&] { return sandbox.make_symlink(target, UNIT_PATH); },
       "Too many levels of symbolic links (os error 40)"},
      {"a FIFO without a reader", make_fifo, "not a regular file"},
      {"a character device",
       [&] {
         // Made as root, since creating a device node is a privileged operation.
         std::string made = sandbox.as_root([] {
           return ::mknod(UNIT_PATH, S_IFCHR | 0644, ::makedev(1, 3)) == 0
                      ? std::string()
                      : std::string(std::strerror(errno));
         });
         return made.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << made;
       },
       "not a regular file"},
      {"a FIFO with a reader",
       [&] {
         // With a reader present, opening the FIFO for writing would succeed at once, so only a
         // check of the file type can refuse it.
         auto made = make_fifo();
         if (!made) return made;
         // A reader that holds the FIFO open until the sandbox goes.
         std::string held = sandbox.as_root([] {
           // The pipe makes the parent wait until the child has tried to open the FIFO, so the
           // installer cannot run before the reader is there. O_NONBLOCK lets that open return
           // although there is no writer yet.
           int ready[2];
           if (::pipe(ready) != 0) return std::string("pipe failed");
           if (::fork() == 0) {
             int fd = ::open(UNIT_PATH, O_RDONLY | O_NONBLOCK);
             (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
             while (true) ::pause();
           }
           char outcome = 0;
           return ::read(ready[0], &outcome, 1) == 1 && outcome == 'y' ? std::string("held")
                                                                       : std::string("not held");
         });
         return held == "held" ? testing::AssertionSuccess() : testing::AssertionFailure() << held;
       },
       "not a regular file"},
      {"a directory", [&] { return sandbox.make_directory(UNIT_PATH); },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    // The dangling link must be found here too, so file_info has to describe the link itself and
    // not its target.
    auto before = sandbox.file_info(UNIT_PATH);
    ASSERT_TRUE(before.has_value());
    RunResult run = install();
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, with_report("write /etc/systemd/system/zorv-helper.service", c.cause));
    EXPECT_EQ(calls(), std::vector<std::string>{"id -g 1000"});
    auto after = sandbox.file_info(UNIT_PATH);
    ASSERT_TRUE(after.has_value());
    // The whole mode is compared, file type included, so replacing the link, FIFO or device by a
    // regular file would show.
    EXPECT_EQ(after->mode, before->mode);
    // Only this case has created the target, which must keep its content and mode. In the others a
    // target that exists afterwards was made by writing through a link.
    if (c.name == std::string("a link to another file")) {
      EXPECT_EQ(sandbox.read_file(target), "keep me\n");
      EXPECT_EQ(sandbox.file_info(target)->permissions(), 0600u);
    } else {
      EXPECT_FALSE(sandbox.exists(target));
    }
    ASSERT_TRUE(sandbox.remove(UNIT_PATH));
    if (sandbox.exists(target)) {
      ASSERT_TRUE(sandbox.remove(target));
    }
    ASSERT_TRUE(sandbox.remove(CALLS));
  }
}

// The checks look at where the kernel says the helper is.
TEST_F(InstallTest, ChecksAndNamesTheTargetOfALink) {
  // This directory belongs to uid 1000 and anyone may write to it, so the installer would refuse
  // it if it checked the link's own location. Success, with HELPER_PATH in the unit, shows that
  // the resolved path is used for both.
  ASSERT_TRUE(sandbox.make_directory("/opt/links", 0777, 1000, 1000));
  ASSERT_TRUE(sandbox.make_symlink(HELPER_PATH, "/opt/links/VeloraHelperService"));
  RunResult run = install_from("/opt/links/VeloraHelperService");
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
}

TEST_F(InstallTest, RefusesALocationAnotherUserCouldChange) {
  struct Case {
    const char* name;
    std::string changed;  // made insecure
    uid_t uid;
    mode_t mode;
  };
  const std::string top = "/opt/base", dir = "/opt/base/velora",
                    helper = "/opt/base/velora/VeloraHelperService";
  // The rule covers the executable, its directory and every ancestor in the table. A sticky bit
  // does not excuse the directory that holds the helper, nor an ancestor of another user, who as
  // its owner may still rename entries in it.
  for (const Case& c : {Case{"executable of another user", helper, 1000, 0755},
                        Case{"group-writable executable", helper, 0, 0775},
                        Case{"world-writable executable", helper, 0, 0757},
                        Case{"directory of another user", dir, 1000, 0755},
                        Case{"group-writable directory", dir, 0, 0775},
                        Case{"sticky world-writable directory", dir, 0, 01777},
                        Case{"world-writable ancestor", top, 0, 0777},
                        Case{"group-writable ancestor", top, 0, 0775},
                        Case{"ancestor of another user", top, 1000, 0755},
                        Case{"sticky ancestor of another user", top, 1000, 01777},
                        Case{"world-writable root of the tree", "/opt", 0, 0777}}) {
    SCOPED_TRACE(c.name);
    // Placed anew in each round, because the mode and owner changes act on the same three paths.
    place_helper(helper);
    set_owner_and_mode(c.changed, c.uid, c.mode);
    RunResult run = install_from(helper);
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    // The report must name the very path that was changed, not simply the helper's.
    EXPECT_EQ(run.err, "Error: " + c.changed + REFUSAL_TAIL);
    EXPECT_EQ(run.out, "");
    expect_nothing_written_or_run();
    // Restored to root and 0755. Otherwise the next round would meet two bad paths and could
    // report the wrong one.
    set_owner_and_mode(c.changed, 0, 0755);
  }
}

// Nobody else can rename an entry of a root-owned sticky directory.
TEST_F(InstallTest, AcceptsARootOwnedStickyAncestor) {
  const std::string helper = "/opt/shared/velora/VeloraHelperService";
  place_helper(helper);
  // Here the sticky directory lies one level above the helper's own directory, which stays at
  // 0755. That is the difference from the sticky case refused in the test before.
  set_owner_and_mode("/opt/shared", 0, 01777);
  RunResult run = install_from(helper);
  EXPECT_TRUE(run.exited(0)) << run.err;
  EXPECT_EQ(sandbox.read_file(UNIT_PATH),
            unit_text("\"/opt/shared/velora/VeloraHelperService\"", 1000, 1001));
}

TEST_F(InstallTest, NamesPathsWithSpecialCharactersSoSystemdFindsThem) {
  // systemd expands a percent sign, so it is written twice, while dollar signs stay as they are.
  // The byte 0xFF becomes the four characters \xff, which keeps the unit valid text.
  struct Case {
    const char* name;
    std::string directory;
    std::string exec_start;  // between the quotes
  };
  for (const Case& c : {Case{"blank", "/opt/my velora", "/opt/my velora"},
                        Case{"percent sign", "/opt/100%velora", "/opt/100%%velora"},
                        Case{"dollar sign", "/opt/$HOME${X}", "/opt/$HOME${X}"},
                        Case{"non-ASCII", "/opt/v\xC3\xA9lora", "/opt/v\xC3\xA9lora"},
                        Case{"byte that is not UTF-8", "/opt/velora\xFF", "/opt/velora\\xff"}}) {
    SCOPED_TRACE(c.name);
    std::string helper = c.directory + "/VeloraHelperService";
    place_helper(helper);
    RunResult run = install_from(helper);
    EXPECT_TRUE(run.exited(0)) << run.err;
    EXPECT_EQ(sandbox.read_file(UNIT_PATH),
              unit_text("\"" + c.exec_start + "/VeloraHelperService\"", 1000, 1001));
    expect_systemd_accepts_unit();
    // Cleared for the next round: the unit, so that the next install starts without one, then the
    // verified copy and its directory, the file first so that the directory is empty.
    ASSERT_TRUE(sandbox.remove(UNIT_PATH));
    ASSERT_TRUE(sandbox.remove("/tmp/verify/zorv-helper.service"));
    ASSERT_TRUE(sandbox.remove("/tmp/verify"));
  }
}

// systemd refuses these in an executable's name however they are escaped,
// and a raw line feed would add lines to a unit that root runs.
TEST_F(InstallTest, RefusesPathsSystemdCannotRun) {
  // `shown` is the directory as the report prints it, with the opening quote; the closing one is
  // added after the file name below. Double quotes and backslashes get a backslash, a line feed
  // appears as \x0A and a tab as \x09, so the report stays on one line.
  struct Case {
    const char* name;
    std::string directory;
    std::string shown;
  };
  for (const Case& c : {Case{"double quote", "/opt/a\"b", "\"/opt/a\\\"b"},
                        Case{"backslash", "/opt/a\\b", "\"/opt/a\\\\b"},
                        Case{"single quote", "/opt/a'b", "\"/opt/a'b"},
                        Case{"line feed", "/opt/a\nExecStartPre=/bin/evil",
                             "\"/opt/a\\x0AExecStartPre=/bin/evil"},
                        Case{"tab", "/opt/a\tb", "\"/opt/a\\x09b"}}) {
    SCOPED_TRACE(c.name);
    std::string helper = c.directory + "/VeloraHelperService";
    place_helper(helper);
    RunResult run = install_from(helper);
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, "Error: " + c.shown + "/VeloraHelperService\"" + UNNAMEABLE_TAIL);
    EXPECT_FALSE(sandbox.exists(UNIT_PATH));
    // Unlike an insecure location, an unusable name is noticed only after the group query, but
    // still before the unit is written or systemctl is run.
    EXPECT_EQ(calls(), std::vector<std::string>{"id -g 1000"});
    ASSERT_TRUE(sandbox.remove(CALLS));
  }
}

TEST_F(InstallTest, StopsAtTheFirstSystemctlFailure) {
  // `calls` ends with the command that fails, which is how the test sees that nothing runs after
  // it.
  struct Case {
    const char* name;
    std::string fake_case;
    std::string report;
    std::vector<std::string> calls;
  };
  for (const Case& c : {
           Case{"daemon-reload exits 1", "daemon-reload) exit 1;;",
                "systemctl daemon-reload failed with exit status: 1",
                {"id -g 1000", "systemctl daemon-reload"}},
           Case{"enable exits 3", "enable) exit 3;;",
                "systemctl enable zorv-helper failed with exit status: 3",
                {"id -g 1000", "systemctl daemon-reload", "systemctl enable zorv-helper"}},
           Case{"restart killed", "restart) kill -KILL $$;;",
                "systemctl restart zorv-helper failed with signal: 9 (SIGKILL)", FULL_INSTALL},
       }) {
    SCOPED_TRACE(c.name);
    fake_systemctl(c.fake_case);
    RunResult run = install();
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    std::string warnings;
    // Starts at 1 because the first call is id, which writes no warning. For "systemctl enable
    // zorv-helper" the prefix is cut off and the line becomes "systemctl warns enable
    // zorv-helper".
    for (std::size_t i = 1; i < c.calls.size(); ++i) {
      warnings += "systemctl warns " + c.calls[i].substr(std::string("systemctl ").size()) + "\n";
    }
    // The failing command's own warning comes first and the helper's report last, also when the
    // script kills itself, since it has written its messages by then.
    EXPECT_EQ(run.err, warnings + with_report(c.report));
    EXPECT_EQ(calls(), c.calls);
    // No rollback: the new unit stays.
    EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
    EXPECT_EQ(sandbox.file_info(UNIT_PATH)->permissions(), 0644u);
    ASSERT_TRUE(sandbox.remove(CALLS));
  }
}

TEST_F(InstallTest, ReportsWhenSystemctlIsMissing) {
  // Provides id alone, so that the owner can be established and the first thing missing is
  // systemctl.
  ASSERT_TRUE(sandbox.write_file(std::string(NO_SYSTEMCTL_PATH) + "/id",
                                 "#!/bin/sh\necho 1001\n", 0755));
  RunResult run = install({{"PATH", NO_SYSTEMCTL_PATH}});
  EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
  EXPECT_EQ(run.err,
            with_report("run systemctl daemon-reload", "No such file or directory (os error 2)"));
  // The unit is written before systemctl is first needed, and it stays there after the failure.
  EXPECT_EQ(sandbox.read_file(UNIT_PATH), INSTALLED_UNIT);
}

TEST_F(InstallTest, ReportsAnOwnerItCannotEstablish) {
  struct Case {
    const char* name;
    std::string id_body;
    EnvOverrides env;
    std::string report;
  };
  for (const Case& c : {
           Case{"id fails", "exit 1", {}, with_report("id -g 1000 failed with exit status: 1")},
           Case{"id prints nothing", "exit 0", {}, with_report("id -g 1000 returned nothing")},
           Case{"primary group is root",
                "echo 0",
                {},
                with_report("the invoking group is not usable", "expected a non-root ID")},
           Case{"primary group reads as no change",
                "echo 4294967295",
                {},
                with_report("the invoking group is not usable",
                            "expected an ID other than 4294967295")},
           Case{"id missing",
                "",
                {{"PATH", NO_SYSTEMCTL_PATH}},
                with_report("query the invoking user", "No such file or directory (os error 2)")},
           Case{"no invoking user",
                "echo 1001",
                {{"PKEXEC_UID", std::nullopt}},
                with_report("neither PKEXEC_UID nor SUDO_UID is set; run the installer through "
                            "pkexec")},
           Case{"root ran pkexec",
                "echo 1001",
                {{"PKEXEC_UID", "0"}},
                with_report("the invoking user ID is not usable", "expected a non-root ID")},
           Case{"invoking user reads as no change",
                "echo 1001",
                {{"PKEXEC_UID", "4294967295"}},
                with_report("the invoking user ID is not usable",
                            "expected an ID other than 4294967295")},
       }) {
    SCOPED_TRACE(c.name);
    // Written to FAKE_BIN in each round. The "id missing" case does not see it, because its PATH
    // holds only the empty directory.
    fake_id(c.id_body);
    RunResult run = install(c.env);
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(sandbox.exists(UNIT_PATH));
    // Whether id was called differs between the cases, so only systemctl calls are ruled out.
    for (const std::string& call : calls()) {
      EXPECT_FALSE(call.starts_with("systemctl")) << call;
    }
    // There may be no record at all, for instance when id was not found.
    ASSERT_TRUE(sandbox.remove(CALLS) || !sandbox.exists(CALLS));
  }
}

TEST_F(InstallTest, UninstallWithNothingInstalledSaysNothing) {
  // What systemctl prints about the unknown unit never reaches the terminal.
  fake_systemctl("disable) exit 1;;");
  // systemctl is told to fail for the unknown unit, and uninstall must still succeed. With no file
  // to delete there is nothing to reload either, so disable is the only call.
  RunResult run = uninstall();
  EXPECT_TRUE(run.exited(0)) << describe_status(run.status) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl disable --now zorv-helper"});
}

TEST_F(InstallTest, UninstallRemovesAnyonesUnitAndReloads) {
  // A real install supplies the unit, recorded for uid 1000. Its calls are then cleared, so that
  // the list below holds those of the uninstall alone.
  ASSERT_TRUE(install().exited(0));
  ASSERT_TRUE(sandbox.remove(CALLS));
  // Even a failing disable must not keep the unit from being deleted.
  fake_systemctl("disable) exit 5;;");
  // Whoever runs it as root removes the installation, recorded owner or not.
  RunResult run = uninstall({{"PKEXEC_UID", "2000"}});
  EXPECT_TRUE(run.exited(0)) << describe_status(run.status) << run.err;
  EXPECT_FALSE(sandbox.exists(UNIT_PATH));
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl disable --now zorv-helper",
                                               "systemctl daemon-reload"}));
  // Only the reload speaks to the terminal.
  EXPECT_EQ(run.out, "systemctl says daemon-reload\n");
  EXPECT_EQ(run.err, "systemctl warns daemon-reload\n");
  // A second run finds nothing and succeeds again.
  RunResult again = uninstall();
  EXPECT_TRUE(again.exited(0));
  EXPECT_EQ(again.out + again.err, "");
}

TEST_F(InstallTest, UninstallWithoutSystemctlDeletesTheFileThenReports) {
  ASSERT_TRUE(sandbox.write_file(UNIT_PATH, INSTALLED_UNIT));
  // Neither systemctl call can start. The failed disable is passed over and the file deleted, and
  // only the reload's failure is reported.
  RunResult run = uninstall({{"PATH", NO_SYSTEMCTL_PATH}});
  EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
  EXPECT_EQ(run.err,
            with_report("run systemctl daemon-reload", "No such file or directory (os error 2)"));
  EXPECT_FALSE(sandbox.exists(UNIT_PATH));
}

TEST_F(InstallTest, UninstallReportsAFailedReloadAfterDeleting) {
  ASSERT_TRUE(sandbox.write_file(UNIT_PATH, INSTALLED_UNIT));
  // Disable still exits 0 here. Its warning is missing from the expected text because uninstall
  // keeps that command's output to itself.
  fake_systemctl("daemon-reload) exit 1;;");
  RunResult run = uninstall();
  EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
  EXPECT_EQ(run.err, "systemctl warns daemon-reload\n" +
                         with_report("systemctl daemon-reload failed with exit status: 1"));
  EXPECT_FALSE(sandbox.exists(UNIT_PATH));
}

TEST_F(InstallTest, UninstallReportsAUnitItCannotRemove) {
  // A directory cannot be unlinked like a file, which makes the removal fail even for root.
  ASSERT_TRUE(sandbox.make_directory(UNIT_PATH));
  RunResult run = uninstall();
  EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
  EXPECT_EQ(run.err, with_report("remove /etc/systemd/system/zorv-helper.service",
                                 "Is a directory (os error 21)"));
  // The reload is not tried after a failed removal, since the unit path has not changed.
  EXPECT_EQ(calls(), std::vector<std::string>{"systemctl disable --now zorv-helper"});
  EXPECT_TRUE(sandbox.exists(UNIT_PATH));
}

}  // namespace
}  // namespace velora::test
