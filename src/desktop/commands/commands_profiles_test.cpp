#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/commands.h"
#include "desktop/commands/commands_test_support.h"

namespace quillory::commands {
namespace {

namespace fs = std::filesystem;

class ProfileCommands : public commands_test::CommandsTest {};

TEST_F(ProfileCommands, StoreOperationsReplyTheStoresResult) {
  auto listed = ui_profiles();
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(store_file()));

  auto input = agent_profiles::new_profile_from_value(
      {{"name", "Scout"}, {"harness_id", "codex"}, {"description", "reads"}, {"workspaces", {{{"root", work_}}}}});
  ASSERT_TRUE(input.has_value()) << input.error().text;
  auto made = ui_profile_create(*input);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(made->purpose, "reads");

  agent_profiles::ProfilePatch patch;
  patch.name = "Scout 2";
  auto updated = ui_profile_update(made->id, patch);
  ASSERT_TRUE(updated.has_value()) << updated.error().text;
  EXPECT_EQ(updated->name, "Scout 2");
  listed = ui_profiles();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Scout 2");

  auto unknown = ui_profile_update("ag_none", patch);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "unknown agent profile \"ag_none\"");
  agent_profiles::NewProfile no_folder;
  no_folder.name = "X";
  no_folder.harness_id = "codex";
  auto refused = ui_profile_create(no_folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "at least one workspace root is required");
}

TEST(AvatarIds, AreTheSeventyTwoInTableOrder) {
  const auto ids = ui_avatar_ids();
  ASSERT_EQ(ids.size(), 72u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string number = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    EXPECT_EQ(ids[i], "avatar_" + number);
  }
}

}  // namespace
}  // namespace quillory::commands
