/*
 * Tests how owner IDs are obtained from text, from environment variables and from the output of
 * `id -g`, and which error chain a refusal gives. outcome() flattens a result into a list of
 * strings, so that success and failure are compared alike against tables built with ok() and
 * under(). The fixtures unset the variables involved and restore them afterwards, because the
 * environment is shared by the whole process. For the group lookup, PATH leads to a fake id: a
 * shell script, or this very binary, which then answers from a static initializer and exits.
 */
#include "shared/owner_identity.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Tells the two roles of this binary apart: the test that links it as id sets the variable, and
// the child inherits it.
constexpr const char* FAKE_ID_RECORD_ENV = "VELORA_FAKE_ID_RECORD";

// Started as `id` with FAKE_ID_RECORD_ENV naming a file, this test binary
// writes its argument list and the target of its standard input there,
// answers 1000 and ends before any test runs.
[[maybe_unused]] const bool FAKE_ID = [] {
  const char* record = std::getenv(FAKE_ID_RECORD_ENV);
  if (record == nullptr) return false;
  // The kernel ends each argument with a NUL, so the file is read whole as bytes; a C string would
  // stop after the program name.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string arguments((std::istreambuf_iterator<char>(cmdline)), {});
  char stdin_target[PATH_MAX] = {};
  // readlink adds no terminator and returns -1 on failure, so the length comes from n, and a
  // failure leaves the second line of the record empty.
  ssize_t n = ::readlink("/proc/self/fd/0", stdin_target, sizeof stdin_target - 1);
  // The temporary stream is flushed and closed at the end of this statement. That has to happen
  // before _Exit, which runs no destructors.
  std::ofstream(record, std::ios::binary)
      << arguments << '\n'
      << std::string(stdin_target, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::fputs("1000\n", stdout);
  // _Exit does not flush stdio either; without this the buffered answer would be lost and the
  // caller would read nothing from its pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

// What a call gave: "ok: N", or the error chain outermost first.
std::vector<std::string> outcome(const Result<std::uint32_t>& result) {
  // The "ok: " prefix keeps a success from being mistaken for a one-entry error chain, and a
  // mismatch prints the whole chain.
  if (result) return {"ok: " + std::to_string(*result)};
  return result.error().chain();
}

std::vector<std::string> ok(std::uint32_t id) { return {"ok: " + std::to_string(id)}; }

// Chains as parse_owner_id gives them: its own message first, then the one from the digit parsing.
// parse_unsigned_id gives the second message alone.
const std::vector<std::string> INVALID_DIGIT = {"expected an unsigned ID",
                                                "invalid digit found in string"};
const std::vector<std::string> EMPTY = {"expected an unsigned ID",
                                        "cannot parse integer from empty string"};
const std::vector<std::string> TOO_LARGE = {"expected an unsigned ID",
                                            "number too large to fit in target type"};
// One entry only, since the number itself was parsed without error and the refusal concerns its
// value.
const std::vector<std::string> ROOT = {"expected a non-root ID"};
// (uid_t)-1: the set-id calls would leave root's ids in place.
const std::vector<std::string> UNCHANGED = {"expected an ID other than 4294967295"};

// Puts the message a caller adds in front of an inner chain: under("X", EMPTY) is "X" followed by
// both messages of EMPTY.
std::vector<std::string> under(std::string outer, const std::vector<std::string>& chain) {
  std::vector<std::string> all{std::move(outer)};
  all.insert(all.end(), chain.begin(), chain.end());
  return all;
}

TEST(ParseOwnerId, AcceptsUnsignedDecimalIdsAndRefusesRoot) {
  using namespace std::string_literals;
  // The text is a std::string and the NUL case uses the s suffix, because a plain literal would be
  // cut at the NUL and read as a valid 1000. Literals are split after an escape such as \x83 since
  // a hex escape takes in all hex digits that follow it. The values step across the 32-bit limit:
  // 4294967294 is accepted, 4294967295 is parsed but refused, and 4294967296 no longer fits.
  // Leading zeros do not count towards overflow.
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {" 1000\n", ok(1000)},
      {"+1000", ok(1000)},
      {"0001000", ok(1000)},
      {"1", ok(1)},
      {"4294967294", ok(4294967294u)},
      {"4294967295", UNCHANGED},
      {"\t+4294967295 \r\n", UNCHANGED},
      {"000000000000000000004294967295", UNCHANGED},
      // Unicode spaces count as white space too: em space, paragraph separator.
      {"\xE2\x80\x83"
       "1000"
       "\xE2\x80\xA9",
       ok(1000)},
      {"4294967296", TOO_LARGE},
      {"99999999999999999999999", TOO_LARGE},
      {"-1", INVALID_DIGIT},
      {"-0", INVALID_DIGIT},
      {"1 000", INVALID_DIGIT},
      {"1000x", INVALID_DIGIT},
      {"0x10", INVALID_DIGIT},
      {"+", INVALID_DIGIT},
      {"-", INVALID_DIGIT},
      {" + ", INVALID_DIGIT},
      {"++1", INVALID_DIGIT},
      {"+-1", INVALID_DIGIT},
      {"1000\0"s, INVALID_DIGIT},
      {"\xEF\xBC\x91\xEF\xBC\x90", INVALID_DIGIT},  // full-width digits
      // A zero-width space is not white space.
      {"\xE2\x80\x8B"
       "1000",
       INVALID_DIGIT},
      // Bytes that are not UTF-8 are not digits, nor white space.
      {"\xFF"
       "1000",
       INVALID_DIGIT},
      {"1000\xE2\x80", INVALID_DIGIT},
      {"", EMPTY},
      {" \n\n \t", EMPTY},
      {"\xC2\xA0\xE3\x80\x80", EMPTY},
      {"0", ROOT},
      {" +0 \n", ROOT},
      {"0000", ROOT},
  };
  for (const auto& c : cases) {
    // PrintToString escapes NULs and stray bytes, so a failing row can be recognised in the
    // output.
    EXPECT_EQ(outcome(parse_owner_id(c.text)), c.expected) << testing::PrintToString(c.text);
  }
}

// Zero is accepted here, and the chains have a single entry because the "expected an unsigned ID"
// layer belongs to parse_owner_id.
TEST(ParseUnsignedId, IsTheSameParsingWithRootAllowed) {
  EXPECT_EQ(outcome(parse_unsigned_id(" +0\n")), ok(0));
  EXPECT_EQ(outcome(parse_unsigned_id("1000")), ok(1000));
  EXPECT_EQ(outcome(parse_unsigned_id("")),
            std::vector<std::string>{"cannot parse integer from empty string"});
  EXPECT_EQ(outcome(parse_unsigned_id("4294967296")),
            std::vector<std::string>{"number too large to fit in target type"});
  EXPECT_EQ(outcome(parse_unsigned_id("1e3")),
            std::vector<std::string>{"invalid digit found in string"});
}

// Saves the variables the identity code reads and restores them afterwards;
// each test starts with all of them unset but PATH.
class EnvironmentTest : public testing::Test {
 protected:
  // PATH is saved but left in place, while the others are unset so that a run under sudo or pkexec
  // does not leak its own IDs into the expectations.
  void SetUp() override {
    for (const char* name :
         {"PATH", "PKEXEC_UID", "SUDO_UID", OWNER_UID_ENV, OWNER_GID_ENV, FAKE_ID_RECORD_ENV}) {
      // The value is copied before unsetenv, as the pointer from getenv need not stay valid once
      // the environment changes.
      const char* value = std::getenv(name);
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      if (std::string_view(name) != "PATH") ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name.c_str(), value);
  }

  // An absent value unsets the variable, which differs from setting it to "": the first is
  // reported as not set, the second as an empty ID. The assertions leave only this helper, not the
  // test that calls it.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ASSERT_EQ(::setenv(name, value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(name), 0);
    }
  }

 private:
  // nullopt marks a variable that did not exist, so TearDown removes it again instead of leaving
  // it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

using ReadIdEnv = EnvironmentTest;

TEST_F(ReadIdEnv, ReadsAndParsesTheVariable) {
  // A missing value and one that is not UTF-8 share the outer message "is not set" and differ in
  // the cause, where the raw bytes appear escaped. Text that is valid UTF-8 but no usable ID gets
  // the other outer message, followed by the chain from parse_owner_id.
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  } cases[] = {
      {" 1000\n", ok(1000)},
      {std::nullopt, {"ZORV_HELPER_OWNER_UID is not set", "environment variable not found"}},
      {"\xFF"
       "1",
       {"ZORV_HELPER_OWNER_UID is not set",
        R"(environment variable was not valid unicode: "\xFF1")"}},
      {"\x01\"\\\xE2\x82",
       {"ZORV_HELPER_OWNER_UID is not set",
        R"(environment variable was not valid unicode: "\x01\"\\\xE2\x82")"}},
      {"", under("ZORV_HELPER_OWNER_UID is not a usable ID", EMPTY)},
      {"abc", under("ZORV_HELPER_OWNER_UID is not a usable ID", INVALID_DIGIT)},
      {"0", under("ZORV_HELPER_OWNER_UID is not a usable ID", ROOT)},
      {"4294967296", under("ZORV_HELPER_OWNER_UID is not a usable ID", TOO_LARGE)},
      {"4294967295", under("ZORV_HELPER_OWNER_UID is not a usable ID", UNCHANGED)},
  };
  for (const auto& c : cases) {
    set(OWNER_UID_ENV, c.value);
    EXPECT_EQ(outcome(read_id_env(OWNER_UID_ENV)), c.expected) << testing::PrintToString(c.value);
  }
}

// Fixes the exact layout, down to the last newline: a single cause is printed without a number,
// while two causes are numbered from 0.
TEST_F(ReadIdEnv, ReportsAreTheOnesTheServicePrints) {
  EXPECT_EQ(error_report(read_id_env(OWNER_UID_ENV).error()),
            "Error: ZORV_HELPER_OWNER_UID is not set\n"
            "\n"
            "Caused by:\n"
            "    environment variable not found\n");
  set(OWNER_UID_ENV, "10a0");
  EXPECT_EQ(error_report(read_id_env(OWNER_UID_ENV).error()),
            "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n"
            "\n"
            "Caused by:\n"
            "    0: expected an unsigned ID\n"
            "    1: invalid digit found in string\n");
}

using OwnerFromEnv = EnvironmentTest;

TEST_F(OwnerFromEnv, ReadsTheUserThenTheGroup) {
  const struct {
    std::optional<std::string> uid;
    std::optional<std::string> gid;
    std::vector<std::string> expected;  // "ok: UID:GID" or the chain
  } cases[] = {
      {"1000", "1001", {"ok: 1000:1001"}},
      {" 1000\n", "+0100", {"ok: 1000:100"}},
      {"1000",
       std::nullopt,
       {"ZORV_HELPER_OWNER_GID is not set", "environment variable not found"}},
      {"1000", "0", under("ZORV_HELPER_OWNER_GID is not a usable ID", ROOT)},
      {"1000",
       "\xC3",
       {"ZORV_HELPER_OWNER_GID is not set",
        R"(environment variable was not valid unicode: "\xC3")"}},
      // When both are unusable only the user variable is reported.
      {"x", "y", under("ZORV_HELPER_OWNER_UID is not a usable ID", INVALID_DIGIT)},
      {std::nullopt, "y", {"ZORV_HELPER_OWNER_UID is not set", "environment variable not found"}},
      {std::nullopt,
       std::nullopt,
       {"ZORV_HELPER_OWNER_UID is not set", "environment variable not found"}},
      {"0", "0", under("ZORV_HELPER_OWNER_UID is not a usable ID", ROOT)},
      {"1000", "4294967295", under("ZORV_HELPER_OWNER_GID is not a usable ID", UNCHANGED)},
  };
  // Both variables are set or unset in each round, so nothing from the previous row remains.
  for (const auto& c : cases) {
    set(OWNER_UID_ENV, c.uid);
    set(OWNER_GID_ENV, c.gid);
    auto owner = owner_from_env();
    std::vector<std::string> got =
        owner ? std::vector<std::string>{"ok: " + std::to_string(owner->uid) + ":" +
                                         std::to_string(owner->gid)}
              : owner.error().chain();
    EXPECT_EQ(got, c.expected) << testing::PrintToString(c.uid) << " "
                               << testing::PrintToString(c.gid);
  }
}

using InvokingUserId = EnvironmentTest;

TEST_F(InvokingUserId, TakesPkexecThenSudo) {
  // A single entry without a cause: nothing was parsed, so there is no inner error to report.
  const std::vector<std::string> NEITHER = {
      "neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec"};
  const std::string NOT_USABLE = "the invoking user ID is not usable";
  // Being set and being usable are separate questions. PKEXEC_UID="" is set, so it is taken and
  // fails with EMPTY although SUDO_UID holds 1000; PKEXEC_UID="\xFF" counts as unset, so the same
  // SUDO_UID gives 1000.
  const struct {
    std::optional<std::string> pkexec;
    std::optional<std::string> sudo;
    std::vector<std::string> expected;
  } cases[] = {
      {std::nullopt, std::nullopt, NEITHER},
      {std::nullopt, "1000", ok(1000)},
      {"1000", std::nullopt, ok(1000)},
      {"1000", "2000", ok(1000)},
      {" 1001\n", "2000", ok(1001)},
      // Once PKEXEC_UID is taken, SUDO_UID is not looked at, not even when unusable.
      {"1000", "garbage", ok(1000)},
      // A set but unusable PKEXEC_UID does not fall back to SUDO_UID.
      {"", "1000", under(NOT_USABLE, EMPTY)},
      {"0", "1000", under(NOT_USABLE, ROOT)},
      {"-5", "1000", under(NOT_USABLE, INVALID_DIGIT)},
      {std::nullopt, "abc", under(NOT_USABLE, INVALID_DIGIT)},
      {std::nullopt, "0", under(NOT_USABLE, ROOT)},
      {"4294967295", "1000", under(NOT_USABLE, UNCHANGED)},
      {std::nullopt, "4294967295", under(NOT_USABLE, UNCHANGED)},
      // A value that is not UTF-8 counts as not set.
      {"\xFF", "1000", ok(1000)},
      {"\xFF", std::nullopt, NEITHER},
      {"\xFF",
       "\xFE"
       "1",
       NEITHER},
      {std::nullopt, "1\xC3", NEITHER},
  };
  for (const auto& c : cases) {
    set("PKEXEC_UID", c.pkexec);
    set("SUDO_UID", c.sudo);
    EXPECT_EQ(outcome(invoking_user_id()), c.expected)
        << testing::PrintToString(c.pkexec) << " " << testing::PrintToString(c.sudo);
  }
}

// A directory of fake programs, put first on PATH by the test.
class FakeBin {
 public:
  FakeBin() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the path
    // is stored only after the call.
    std::string pattern = (fs::temp_directory_path() / "fake-bin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~FakeBin() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

  // A shell script named `name` with `body`, executable unless told otherwise.
  void script(const std::string& name, const std::string& body, bool executable = true) {
    fs::path path = dir_ / name;
    fs::remove(path);
    // The temporary stream closes at the end of this statement, so the script is complete, and no
    // longer open for writing, before a test starts it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // The mode is set explicitly because a newly created file has no execute permission; 0644
    // serves the case where starting id must be refused.
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
  }

 private:
  fs::path dir_;
};

class PrimaryGroupOf : public EnvironmentTest {
 protected:
  void SetUp() override {
    // The base goes first: it records the original PATH, and after the change below it would save
    // and later restore the fake one.
    EnvironmentTest::SetUp();
    // The fake first; the system's tools after it for the scripts themselves.
    set("PATH", bin_.dir().string() + ":/usr/bin:/bin");
  }
  // Destroyed with the fixture, after TearDown has put PATH back, so PATH does not name a removed
  // directory during a test.
  FakeBin bin_;
};

TEST_F(PrimaryGroupOf, ReadsWhatIdPrints) {
  const std::string NOT_USABLE = "the invoking group is not usable";
  // The bodies are shell code: the doubled backslashes leave \n and octal escapes for printf to
  // expand. \377 is the byte 0xFF, invalid at index 2 after "10"; \342\202 are the first two bytes
  // of a three-byte character, hence "incomplete". The row that prints 1000 and exits with 2 shows
  // that the exit status is judged before the output.
  const struct {
    const char* name;
    std::uint32_t uid;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"line", 1000, "printf '1000\\n'", ok(1000)},
      {"padded", 1000, "printf ' \\t1000\\r\\n'", ok(1000)},
      {"stderr ignored", 1000, "echo noise >&2; printf '1001\\n'", ok(1001)},
      {"nothing", 1000, "exit 0", {"id -g 1000 returned nothing"}},
      {"blank", 4242, "printf ' \\n\\n'", {"id -g 4242 returned nothing"}},
      {"no such user",
       1000,
       "echo \"id: '1000': no such user\" >&2; exit 1",
       {"id -g 1000 failed with exit status: 1"}},
      {"output with a failure",
       4294967295u,
       "printf '1000\\n'; exit 2",
       {"id -g 4294967295 failed with exit status: 2"}},
      {"killed", 1000, "kill -9 $$", {"id -g 1000 failed with signal: 9 (SIGKILL)"}},
      {"terminated", 1000, "kill -TERM $$", {"id -g 1000 failed with signal: 15 (SIGTERM)"}},
      {"root group", 1000, "printf '0\\n'", under(NOT_USABLE, ROOT)},
      {"no-change group", 1000, "printf '4294967295\\n'", under(NOT_USABLE, UNCHANGED)},
      {"word", 1000, "printf 'users\\n'", under(NOT_USABLE, INVALID_DIGIT)},
      {"two groups", 1000, "printf '100 1000\\n'", under(NOT_USABLE, INVALID_DIGIT)},
      {"too large", 1000, "printf '4294967296\\n'", under(NOT_USABLE, TOO_LARGE)},
      {"invalid byte",
       1000,
       "printf '10\\377\\n'",
       {"id returned invalid UTF-8", "invalid utf-8 sequence of 1 bytes from index 2"}},
      {"cut short",
       1000,
       "printf '10\\342\\202'",
       {"id returned invalid UTF-8", "incomplete utf-8 byte sequence from index 2"}},
  };
  for (const auto& c : cases) {
    // Replaces the script of the previous row under the same name, so the next lookup through PATH
    // runs the new body.
    bin_.script("id", c.body);
    EXPECT_EQ(outcome(primary_group_of(c.uid)), c.expected) << c.name;
  }
}

TEST_F(PrimaryGroupOf, RunsIdWithItsArgumentsAndStdinOnTheNullDevice) {
  // The link is resolved here, in the parent. A link to /proc/self/exe itself would be followed by
  // whichever process opens it.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin_.dir() / "id");
  fs::path record = bin_.dir() / "record";
  set(FAKE_ID_RECORD_ENV, record.string());

  EXPECT_EQ(outcome(primary_group_of(1000)), ok(1000));

  std::ifstream in(record, std::ios::binary);
  std::string arguments, stdin_target;
  // The NULs between the arguments survive getline, which stops only at the newline the fake wrote
  // after them.
  std::getline(in, arguments);
  std::getline(in, stdin_target);
  // Eleven bytes: "id", "-g" and "1000" with a NUL after each, 3 + 3 + 5. The octal escape is
  // written with three digits so that the 1 of 1000 is not taken into it.
  EXPECT_EQ(arguments, std::string("id\0-g\0001000\0", 11));
  EXPECT_EQ(stdin_target, "/dev/null");
}

TEST_F(PrimaryGroupOf, FailsToQueryWhenIdCannotBeStarted) {
  // Nothing named id on PATH at all.
  set("PATH", bin_.dir().string());
  // PATH holds only the fake directory, still empty, so the system's own id cannot answer. It
  // stays that way for the second half, where id exists but may not be executed.
  auto missing = primary_group_of(1000);
  EXPECT_EQ(outcome(missing), (std::vector<std::string>{"query the invoking user",
                                                        "No such file or directory (os error 2)"}));
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().cause(), nullptr);
  // The cause keeps the error number itself, not just its text, so callers can tell ENOENT from
  // other failures.
  EXPECT_EQ(missing.error().cause()->os_error(), ENOENT);

  bin_.script("id", "printf '1000\\n'", /*executable=*/false);
  EXPECT_EQ(
      outcome(primary_group_of(1000)),
      (std::vector<std::string>{"query the invoking user", "Permission denied (os error 13)"}));
}

}  // namespace
}  // namespace velora
