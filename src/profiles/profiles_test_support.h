// Scaffolding for the profile tests: a private state directory (temp QUILLORY_DESKTOP_HOME, memory token
// store) plus a workspace folder, and short ways to build inputs and look at the store file.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profiles/agent_profiles.h"
#include "state/config_test_support.h"

namespace quillory::agent_profiles {

namespace fs = std::filesystem;

inline constexpr std::string_view EMPTY_STORE = "{\n  \"version\": 1,\n  \"profiles\": []\n}\n";

class ProfilesTest : public testing_support::StateHomeTest {
 protected:
  void SetUp() override {
    StateHomeTest::SetUp();
    work_ = root_ / "work";
    fs::create_directories(work_);
    work_ = fs::canonical(work_);
  }

  fs::path store() const { return home_ / "agent_profiles.json"; }
  std::string store_text() const { return read_file(store()); }
  void write_store(const std::string& text) const { write_file(store(), text); }

  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // A valid input: harness "codex", one existing workspace.
  NewProfile input(std::string name) const {
    NewProfile p;
    p.name = std::move(name);
    p.harness_id = "codex";
    p.workspaces = {WorkspaceScope{work_.string()}};
    return p;
  }

  AgentProfile must_create(NewProfile p) const {
    auto made = create(std::move(p));
    EXPECT_TRUE(made.has_value()) << made.error().text;
    return made.value_or(AgentProfile{});
  }

  // A directory under the test's root, created with its parents.
  fs::path dir(const std::string& relative) const {
    fs::create_directories(root_ / relative);
    return fs::canonical(root_ / relative);
  }

  fs::path work_;
};

}  // namespace quillory::agent_profiles
