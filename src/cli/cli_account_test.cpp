// `refresh` in this process against the stand-in cloud, whose refresh tokens are single-use: what it
// stores when another program's refresh follows its own at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cli/cli.h"
#include "cloud/auth.h"
#include "state/config.h"
#include "state/config_test_support.h"
#include "testing/fake_cloud.h"
#include "testing/worker_host/signed_in_state.h"

namespace quillory::cli {
namespace {

using ::testing::IsEmpty;

// A memory token store that runs `on_next_look` once, at the first look at the keyring after the refresh
// token was replaced: where a transaction about to begin asks whether the keyring is locked.
class HookedStore final : public secret::Store {
 public:
  secret::Result<std::string> get(std::string_view key) override { return inner.get(key); }
  secret::Result<void> set(std::string_view key, std::string_view value) override {
    if (key == secret::REFRESH_TOKEN_KEY && on_next_look) armed = true;
    return inner.set(key, value);
  }
  secret::Result<void> remove(std::string_view key) override { return inner.remove(key); }
  std::optional<secret::Obstacle> obstacle() override {
    if (armed.exchange(false)) {
      auto hook = std::exchange(on_next_look, nullptr);
      if (hook) hook();
    }
    return std::nullopt;
  }

  secret::MemoryStore inner;
  std::atomic<bool> armed = false;
  std::function<void()> on_next_look;
};

class RefreshCommand : public testing_support::StateHomeTest {
 protected:
  void SetUp() override {
    StateHomeTest::SetUp();
    store_ = std::make_shared<HookedStore>();
    secret::TOKEN_STORE.put(store_);
    ASSERT_TRUE(fake_cloud::sign_in_state(cloud_).stored);
  }

  std::shared_ptr<HookedStore> store_;
  fake_cloud::FakeCloud cloud_;
};

// Another program refreshes right after this one's refresh has stored its tokens and let its turn go:
// what that one stored stands, so the next refresh presents a live token and the grant is kept.
TEST_F(RefreshCommand, ALaterRefreshOfAnotherProgramIsNotOverwritten) {
  bool other_ran = false;
  const auto other_refresh = [&] {
    std::thread other([&] {
      auto state = config::load();
      ASSERT_TRUE(state) << state.error().text();
      auto refreshed = auth::force_refresh(std::move(*state));
      ASSERT_TRUE(refreshed) << refreshed.error().text();
    });
    other.join();
    other_ran = true;
  };
  store_->on_next_look = other_refresh;

  auto ours = cmd_refresh(Program{});
  ASSERT_TRUE(ours) << ours.error();
  if (!other_ran) other_refresh();

  auto last = auth::force_refresh(config::load().value_or(config::State{}));
  EXPECT_TRUE(last) << last.error().text();
  EXPECT_THAT(cloud_.oauth_records().revoked_grants, IsEmpty());
}

}  // namespace
}  // namespace quillory::cli
