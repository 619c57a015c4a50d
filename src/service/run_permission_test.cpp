// The run permission routes with the real sandbox program of this build (bubblewrap on Linux), and with the
// program missing: restricted run is offered exactly when a restricted turn could start.
#include "service/run_permission.h"

#include <gtest/gtest.h>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "build_config.h"
#include "service/service_test_support.h"

namespace quillory::ipc {
namespace {

namespace fs = std::filesystem;

class RunPermissionRoutes : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    serve();
  }
  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    ServiceTest::TearDown();
  }
  std::pair<int, std::string> post(const std::string& choice) {
    auto res = send("POST", "/run-permission", R"({"choice": ")" + choice + R"("})");
    if (!res) return {0, "(no reply)"};
    return {res->status, res->body};
  }
  std::string permission() {
    auto res = send("GET", "/run-permission");
    return res ? res->body : "(no reply)";
  }
};

TEST_F(RunPermissionRoutes, RestrictedIsOfferedWhereBubblewrapWorksAndRefusedWhereTheProgramIsMissing) {
  ASSERT_EQ(post("standard").first, 200);

  execution_policy::set_sandbox_exec_program_for_tests(dir_.path() / "missing" / "bwrap");
  EXPECT_EQ(
      post("restricted"),
      (std::pair<int, std::string>{
          400, platform_words::adapt_fixed(
                   R"({"error":"Restricted run is not available on this Mac: sandbox-exec not found"})")}));
  EXPECT_EQ(permission(), R"({"ok":true,"run_permission":"standard"})");

  execution_policy::set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
  const auto trial = execution_policy::sandbox_trial();
  if (trial.namespaces_refused) GTEST_SKIP() << "bubblewrap cannot create namespaces here: " << trial.reason;
  ASSERT_TRUE(trial.available) << trial.reason;
  EXPECT_EQ(post("restricted"),
            (std::pair<int, std::string>{200, R"({"ok":true,"run_permission":"restricted"})"}));
  EXPECT_EQ(permission(), R"({"ok":true,"run_permission":"restricted"})");
}

}  // namespace
}  // namespace quillory::ipc
