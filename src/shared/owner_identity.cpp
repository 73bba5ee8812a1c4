#include "shared/owner_identity.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/exit_status.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velora {

namespace {

// Unsigned 32-bit decimal, digit by digit from the left: the first problem met decides.
Result<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return Error("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

// The variable's value if set and valid UTF-8.
struct EnvValue {
  bool set = false;
  bool valid_utf8 = false;
  std::string value;
};

EnvValue read_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return {};
  std::string value(raw);
  return {true, is_valid_utf8(value), value};
}

}  // namespace

Result<std::uint32_t> parse_unsigned_id(std::string_view text) {
  return parse_u32(trim_unicode_whitespace(text));
}

Result<std::uint32_t> parse_owner_id(std::string_view text) {
  if (!is_valid_utf8(text)) {
    // Outside text that is not UTF-8 cannot be a decimal id.
    return Error("invalid digit found in string").context("expected an unsigned ID");
  }
  auto id = parse_unsigned_id(text);
  if (!id) return std::move(id).error().context("expected an unsigned ID");
  if (*id == 0) return Error("expected a non-root ID");
  // (uid_t)-1 and (gid_t)-1: setresuid and setresgid read it as "leave this
  // id unchanged", and the Core would keep root's real ids.
  if (*id == UNCHANGED_ID) return Error("expected an ID other than 4294967295");
  return *id;
}

Result<std::uint32_t> read_id_env(const char* name) {
  EnvValue env = read_env(name);
  std::string not_set = std::string(name) + " is not set";
  if (!env.set) return Error("environment variable not found").context(not_set);
  if (!env.valid_utf8) {
    return Error("environment variable was not valid unicode: " + quoted_escaped(env.value))
        .context(not_set);
  }
  auto id = parse_owner_id(env.value);
  if (!id) return std::move(id).error().context(std::string(name) + " is not a usable ID");
  return *id;
}

Result<OwnerIdentity> owner_from_env() {
  auto uid = read_id_env(OWNER_UID_ENV);
  if (!uid) return std::move(uid).error();
  auto gid = read_id_env(OWNER_GID_ENV);
  if (!gid) return std::move(gid).error();
  return OwnerIdentity{*uid, *gid};
}

Result<std::uint32_t> invoking_user_id() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    EnvValue env = read_env(name);
    if (!env.set || !env.valid_utf8) continue;
    auto id = parse_owner_id(env.value);
    if (!id) return std::move(id).error().context("the invoking user ID is not usable");
    return *id;
  }
  return Error("neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec");
}

Result<std::uint32_t> primary_group_of(std::uint32_t uid) {
  Command command;
  command.program = "id";
  command.argv = {"id", "-g", std::to_string(uid)};
  command.stdin_mode = Stdio::Null;
  auto output = run_and_capture(std::move(command));
  if (!output) return std::move(output).error().context("query the invoking user");
  if (!WIFEXITED(output->status) || WEXITSTATUS(output->status) != 0) {
    return Error("id -g " + std::to_string(uid) + " failed with " +
                 exit_status_text(output->status));
  }
  if (auto fault = find_utf8_fault(output->out)) {
    return utf8_error(*fault).context("id returned invalid UTF-8");
  }
  std::string_view text = trim_unicode_whitespace(output->out);
  if (text.empty()) return Error("id -g " + std::to_string(uid) + " returned nothing");
  auto gid = parse_owner_id(text);
  if (!gid) return std::move(gid).error().context("the invoking group is not usable");
  return *gid;
}

}  // namespace velora
