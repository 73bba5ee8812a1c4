#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "monitor/core/core_start.hpp"
#include "shared/owner_identity.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr const char* RUNNING = "0123456789abcdef0123456789abcdef";
constexpr const char* WANTED = "fedcba9876543210fedcba9876543210";

// Sets or removes an environment variable for one scope.
class EnvValue {
 public:
  EnvValue(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvValue() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvValue(const EnvValue&) = delete;
  EnvValue& operator=(const EnvValue&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Refusals before the slot is locked leave the running Core alone. The
// address need not exist: the owner is read before the file is looked at.
TEST(StartRequest, UnreadableOwnerIsRefusedWithTheOutermostMessage) {
  EmptySlotAfterwards empty_slot_afterwards;
  ScratchDir dir;
  auto child = spawn(double_command(dir, "report ready"));
  ASSERT_TRUE(child.ok()) << child.error().message();
  const pid_t pid = child->pid();
  record_core(std::move(*child), RUNNING);
  ASSERT_TRUE(await_report(dir, "ready").has_value());

  struct Case {
    std::optional<std::string> uid, gid;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "1000", "ZORV_HELPER_OWNER_UID is not set"},
      {"0", "1000", "ZORV_HELPER_OWNER_UID is not a usable ID"},
      {"1000", std::nullopt, "ZORV_HELPER_OWNER_GID is not set"},
      {"1000", "x", "ZORV_HELPER_OWNER_GID is not a usable ID"},
  };
  for (const Case& c : cases) {
    EnvValue uid(OWNER_UID_ENV, c.uid), gid(OWNER_GID_ENV, c.gid);
    Reply reply = start_request(StartParams{"/tmp/ZorvSocket_1.sock", WANTED});
    EXPECT_EQ(reply.status, 400u) << c.message;
    EXPECT_EQ(reply.body, "{\"code\":\"invalidRequest\",\"message\":\"" + c.message + "\"}");
  }

  auto slot = lock_surviving_poison(MANAGED_CORE);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ((*slot)->child.pid(), pid);
  EXPECT_EQ((*slot)->session_id, RUNNING);
  auto status = (*slot)->child.try_wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value()) << "the running Core was touched";
  ASSERT_TRUE(release_managed_core(*slot).ok());
}

}  // namespace
}  // namespace velora
