// What the window commands' tests share: a private HOME and state directory with the in-memory token
// store, and short ways to lay out profiles and the state.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/test_support.h"
#include "profiles/agent_profiles.h"
#include "service/ipc.h"
#include "service/service_test_support.h"
#include "state/config.h"
#include "state/secret.h"

namespace quillory::commands_test {

namespace fs = std::filesystem;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    state_ = dir_.path() / "state";
    work_ = dir_.path() / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    home_ = fs::canonical(home_);
    work_ = fs::canonical(work_);
    env_.set("HOME", home_.string());
    env_.set("QUILLORY_DESKTOP_HOME", state_.string());
    env_.set("QUILLORY_DESKTOP_SECRETS", "memory");
    env_.unset("QUILLORY_DESKTOP_KEYRING_SERVICE");
    env_.unset("XDG_CONFIG_HOME");
    // One store for the whole test, so that tokens stored by one transaction are there for the next.
    secret::TOKEN_STORE.put(std::make_shared<secret::MemoryStore>());
  }
  void TearDown() override { secret::TOKEN_STORE.clear(); }

  // A stored profile on harness `harness` with the work folder as its workspace.
  agent_profiles::AgentProfile profile(std::string name, std::string harness = "codex") const {
    agent_profiles::NewProfile input;
    input.name = std::move(name);
    input.harness_id = std::move(harness);
    input.workspaces = {agent_profiles::WorkspaceScope{work_.string()}};
    auto made = agent_profiles::create(std::move(input));
    EXPECT_TRUE(made.has_value()) << made.error().text;
    return made.value_or(agent_profiles::AgentProfile{});
  }

  // Applies a change to the stored state; the test fails when it cannot.
  template <class Change>
  void edit_state(Change change) const {
    auto updated = config::update([&](config::State& s) { change(s); });
    ASSERT_TRUE(updated.has_value()) << updated.error().text();
  }

  // Hooks whose probe finds no agent software at all, whatever this machine has installed.
  ipc::Hooks hooks_finding_nothing() const { return service_test::hooks_finding_nothing(home_); }

  fs::path store_file() const { return state_ / "agent_profiles.json"; }

  test_support::TempDir dir_{"quillory-commands"};
  test_support::EnvOverrides env_;
  fs::path home_;
  fs::path state_;
  fs::path work_;
};

}  // namespace quillory::commands_test
