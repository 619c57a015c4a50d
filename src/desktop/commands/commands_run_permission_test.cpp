// The settings pane's run permission with the real sandbox program of this build (bubblewrap on Linux),
// and with the program missing.
#include <gtest/gtest.h>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "build_config.h"
#include "desktop/commands/commands_settings.h"
#include "desktop/commands/commands_test_support.h"

namespace quillory::commands {
namespace {

namespace fs = std::filesystem;

// The sandbox program override is set through a free function and outlives the test body, so
// teardown passes nullopt to drop it before the base fixture takes its own part down.
class RunPermissionPane : public commands_test::CommandsTest {
 protected:
  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    CommandsTest::TearDown();
  }
};

TEST_F(RunPermissionPane, RestrictedIsOfferedWhereBubblewrapWorksAndRefusedWhereTheProgramIsMissing) {
  // Storing "standard" first gives the refusal something to preserve; with nothing chosen yet, a
  // refusal that wiped the setting would look the same.
  ASSERT_TRUE(ui_set_run_permission("standard").ok);

  execution_policy::set_sandbox_exec_program_for_tests(dir_.path() / "missing" / "bwrap");
  const auto refused = ui_set_run_permission("restricted");
  // The whole JSON text is compared, so key order counts as well. The expected words go through
  // adapt_fixed because they name the platform.
  EXPECT_EQ(
      actions::to_json(refused).dump(),
      platform_words::adapt_fixed(
          R"({"ok":false,"headline":"Restricted run is not available on this Mac","detail":"Unattended )"
          R"(work cannot be sandboxed here, so Restricted would refuse every task. Choose Standard run.",)"
          R"("technical":"sandbox-exec not found"})"));
  EXPECT_EQ(ui_run_permission().value_or("(unreadable)"), "standard");

  execution_policy::set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
  const auto trial = execution_policy::sandbox_trial();
  // The skip must come before the assertion: a host that refuses namespaces is skipped, while a
  // trial that fails for another reason fails the test.
  if (trial.namespaces_refused) GTEST_SKIP() << "bubblewrap cannot create namespaces here: " << trial.reason;
  ASSERT_TRUE(trial.available) << trial.reason;
  const auto enabled = ui_set_run_permission("restricted");
  EXPECT_TRUE(enabled.ok) << enabled.technical;
  EXPECT_EQ(enabled.headline, "Restricted run enabled");
  EXPECT_EQ(ui_run_permission().value_or("(unreadable)"), "restricted");
}

}  // namespace
}  // namespace quillory::commands
