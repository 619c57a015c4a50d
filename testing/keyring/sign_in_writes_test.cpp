// The sign-in as several programs of one user share it through the keyring, against a cloud whose refresh
// tokens are single-use (a spent one that comes back revokes the whole grant): a logout reported done stays
// done, and no program writes back tokens it read before another one refreshed. Each case repeats its race
// a number of times, since a write-back lands only when it falls between two steps of the other program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/keyring/keyring_session.h"

namespace quillory {
namespace {

using namespace keyring_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class SignInWrites : public KeyringStates {
 protected:
  void SetUp() override {
    KeyringStates::SetUp();
    if (HasFatalFailure()) return;
    start_keyring(true);
    if (HasFatalFailure()) return;
    set_up_machine();
  }

  void TearDown() override {
    stop_polling();
    if (service_) {
      (void)run({"stop"});
      if (!service_->wait_for(30s)) service_->kill_group(SIGKILL);
      service_.reset();
    }
    KeyringStates::TearDown();
  }

  // `serve` running, with the window's and the tray's status polls: each asks the service, whose cloud
  // probe reads the sign-in and reaches the cloud with it.
  void serve_and_poll() {
    service_ = start({"serve", "--addr", "127.0.0.1:0"});
    ASSERT_TRUE(service_);
    ASSERT_TRUE(eventually([&] { return local_status().status == 200; }, 60s));
    for (int i = 0; i < 3; ++i)
      pollers_.emplace_back([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          (void)local_status();
          polls_.fetch_add(1);
        }
      });
  }
  void stop_polling() {
    for (auto& p : pollers_) p.request_stop();
    pollers_.clear();
  }
  // Until the polls that were under way have ended: a write-back they would make has landed by then.
  void let_polls_pass(int count = 4) {
    const int until = polls_.load() + count;
    ASSERT_TRUE(eventually([&] { return polls_.load() >= until; }, 60s));
  }

  // The program in the background, its output dropped.
  std::optional<process::Child> start(const std::vector<std::string>& args) const {
    auto child = process::Child::spawn({.program = PROGRAM.string(),
                                        .args = args,
                                        .cwd = root_ / "ws",
                                        .out = process::Stdio::Null,
                                        .err = process::Stdio::Null});
    EXPECT_TRUE(child) << child.error().text;
    if (!child) return std::nullopt;
    return std::move(*child);
  }
  config::State stored() const {
    auto state = config::load();
    EXPECT_TRUE(state) << state.error().text();
    return state.value_or(config::State{});
  }
  void sign_in_again() { ASSERT_TRUE(fake_cloud::sign_in_state(cloud_, runtime_id_).stored); }

  std::optional<process::Child> service_;
  std::vector<std::jthread> pollers_;
  std::atomic<int> polls_ = 0;
};

TEST_F(SignInWrites, ALogoutStaysDoneWhileTheServiceIsPolled) {
  serve_and_poll();
  ASSERT_FALSE(HasFatalFailure());
  int undone = 0;
  for (int round = 0; round < 15; ++round) {
    if (round > 0) sign_in_again();
    let_polls_pass(2);
    auto logout = run({"logout"});
    ASSERT_EQ(logout.status, 0) << logout.err;
    ASSERT_EQ(logout.out, "Logged out (tokens cleared).\n");
    let_polls_pass();
    const config::State after = stored();
    if (!after.access_token.empty() || !after.refresh_token.empty()) ++undone;
  }
  EXPECT_EQ(undone, 0) << "a logout reported done was undone";
}

TEST_F(SignInWrites, RefreshesWhileTheServiceIsPolledKeepTheGrant) {
  serve_and_poll();
  ASSERT_FALSE(HasFatalFailure());
  for (int round = 0; round < 30; ++round) {
    auto refreshed = run({"refresh"});
    ASSERT_EQ(refreshed.status, 0) << "refresh " << round << ": " << refreshed.err;
    EXPECT_THAT(refreshed.out, HasSubstr("Token refresh OK"));
  }
  let_polls_pass();
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
  EXPECT_TRUE(cloud_.oauth_records().refresh_tokens.contains(stored().refresh_token))
      << "the stored refresh token is a spent one";
}

TEST_F(SignInWrites, ALogoutBesideRegisterStaysDone) {
  int undone = 0;
  for (int round = 0; round < 20; ++round) {
    if (round > 0) sign_in_again();
    std::vector<process::Child> registers;
    for (int i = 0; i < 2; ++i) {
      auto reg = start({"register", "--name", "Race"});
      ASSERT_TRUE(reg);
      registers.push_back(std::move(*reg));
    }
    auto logout = run({"logout"});
    for (auto& reg : registers) ASSERT_TRUE(reg.wait_for(60s).has_value());
    ASSERT_EQ(logout.status, 0) << logout.err;
    const config::State after = stored();
    if (!after.access_token.empty() || !after.refresh_token.empty()) ++undone;
  }
  EXPECT_EQ(undone, 0) << "a logout reported done was undone";
}

}  // namespace
}  // namespace quillory
