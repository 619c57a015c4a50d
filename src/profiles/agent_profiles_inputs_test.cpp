#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiles/agent_profiles.h"

namespace quillory::agent_profiles {
namespace {

using ::testing::ElementsAre;

// The same text through both readers: from request bytes (path and position) and from a parsed value.
struct Refusal {
  std::string name;
  std::string body;
  std::string from_bytes;
  std::string from_value;  // empty: accepted (a parsed value has already lost a repeated key)
};

TEST(NewProfileInput, RefusalsNameThePathAndReasonFromBytesAndOnlyTheReasonFromAValue) {
  const std::vector<Refusal> cases = {
      {"no name", R"({"harness_id":"codex"})", "missing field `name` at line 1 column 22",
       "missing field `name`"},
      {"neither name nor harness", R"({})", "missing field `name` at line 1 column 2",
       "missing field `name`"},
      {"no harness", R"({"name":"a"})", "missing field `harness_id` at line 1 column 12",
       "missing field `harness_id`"},
      {"purpose with description", R"({"name":"a","purpose":"p","description":"d","harness_id":"codex"})",
       "duplicate field `purpose` at line 1 column 39", "duplicate field `purpose`"},
      {"name twice", R"({"name":"a","name":"b","harness_id":"codex"})",
       "duplicate field `name` at line 1 column 18", ""},
      {"null name", R"({"name":null,"harness_id":"codex"})",
       "name: invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {"null purpose", R"({"name":"a","purpose":null,"harness_id":"codex"})",
       "purpose: invalid type: null, expected a string at line 1 column 26",
       "invalid type: null, expected a string"},
      {"four elements", R"(["a","","","avatar_01"])",
       "invalid length 4, expected struct NewProfile with 10 elements at line 1 column 23",
       "invalid length 4, expected struct NewProfile with 10 elements"},
      {"eleven elements", R"(["a","","","","codex",{},[],null,[],"",1])",
       "invalid length 11, expected struct NewProfile with 10 elements at line 1 column 41",
       "invalid length 11, expected struct NewProfile with 10 elements"},
      {"not a record", R"("Ann")",
       "invalid type: string \"Ann\", expected struct NewProfile at line 1 column 5",
       "invalid type: string \"Ann\", expected struct NewProfile"},
      {"workspace without root", R"({"name":"a","harness_id":"codex","workspaces":[{"source":"x"}]})",
       "workspaces[0]: missing field `root` at line 1 column 61", "missing field `root`"},
      {"second workspace without root",
       "{\"name\":\"a\",\"harness_id\":\"codex\",\n\"workspaces\":[{\"root\":\"/w\"},\n  {}]}",
       "workspaces[1]: missing field `root` at line 3 column 4", "missing field `root`"},
      {"short workspace array", R"({"name":"a","harness_id":"codex","workspaces":[[]]})",
       "workspaces[0]: invalid length 0, expected struct WorkspaceScope with 2 elements at line 1 column 49",
       "invalid length 0, expected struct WorkspaceScope with 2 elements"},
      {"model not a record", R"({"name":"a","harness_id":"codex","model":"opus"})",
       "model: invalid type: string \"opus\", expected struct ModelChoice at line 1 column 47",
       "invalid type: string \"opus\", expected struct ModelChoice"},
      {"allow entry not text", R"({"name":"a","harness_id":"codex","mcp":{"allow":[1]}})",
       "mcp.allow[0]: invalid type: integer `1`, expected a string at line 1 column 50",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto from_bytes = read_new_profile(c.body);
    ASSERT_FALSE(from_bytes.has_value()) << c.name;
    EXPECT_EQ(from_bytes.error().text, c.from_bytes) << c.name;
    auto from_value = new_profile_from_value(nlohmann::json::parse(c.body));
    if (c.from_value.empty()) {
      EXPECT_TRUE(from_value.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(from_value.has_value()) << c.name;
    EXPECT_EQ(from_value.error().text, c.from_value) << c.name;
  }
}

TEST(NewProfileInput, TakesValuesAsGivenWithTheirDefaults) {
  auto minimal = read_new_profile(R"({"name":" a ","harness_id":"Codex","id":"ignored","extra":{"x":1}})");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text;
  EXPECT_EQ(*minimal, (NewProfile{.name = " a ", .harness_id = "Codex"}));

  auto full = read_new_profile(R"({"name":"a","capability":"writer","description":"d","avatar_id":"x",)"
                               R"("harness_id":"codex","model":{"id":"m","effort":"e"},)"
                               R"("workspaces":[{"root":"rel"}, {"root":"/w","source":""}],)"
                               R"("mcp":{"allow":[" fs "]},"tools_seen":["t"],"identity_prompt":" p "})");
  ASSERT_TRUE(full.has_value()) << full.error().text;
  EXPECT_EQ(full->capability, "writer");
  EXPECT_EQ(full->purpose, "d");
  EXPECT_EQ(full->avatar_id, "x");
  EXPECT_EQ(full->model, (ModelChoice{"m", "e"}));
  EXPECT_THAT(full->workspaces, ElementsAre(WorkspaceScope{"rel", "manual"}, WorkspaceScope{"/w", ""}));
  EXPECT_EQ(full->mcp, (McpPolicy{"inherit", {" fs "}}));
  EXPECT_THAT(full->tools_seen, ElementsAre("t"));
  EXPECT_EQ(full->identity_prompt, " p ");

  auto null_mcp = read_new_profile(R"({"name":"a","harness_id":"codex","mcp":null})");
  ASSERT_TRUE(null_mcp.has_value());
  EXPECT_EQ(null_mcp->mcp, std::nullopt);

  auto five = new_profile_from_value(nlohmann::json::parse(R"(["a","read_only","p","avatar_02","codex"])"));
  ASSERT_TRUE(five.has_value()) << five.error().text;
  EXPECT_EQ(*five, (NewProfile{.name = "a",
                               .capability = "read_only",
                               .purpose = "p",
                               .avatar_id = "avatar_02",
                               .harness_id = "codex"}));
}

TEST(ProfilePatchInput, AbsentAndNullKeepTheStoredValue) {
  auto patch =
      read_patch(R"({"avatar_id":null,"name":null,"description":"d","workspaces":[],)"
                 R"("id":"x","capability":"writer","harness_id":"codex","tools_seen":5,"cloud":{}})");
  ASSERT_TRUE(patch.has_value()) << patch.error().text;
  EXPECT_EQ(*patch, (ProfilePatch{.purpose = "d", .workspaces = std::vector<WorkspaceScope>{}}));

  auto empty_avatar = patch_from_value(nlohmann::json{{"avatar_id", ""}});
  ASSERT_TRUE(empty_avatar.has_value());
  EXPECT_EQ(empty_avatar->avatar_id, "");

  EXPECT_EQ(read_patch(R"({"purpose":"a","description":"b"})").error().text,
            "duplicate field `purpose` at line 1 column 28");
  EXPECT_EQ(read_patch(R"({"name":1})").error().text,
            "name: invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_EQ(read_patch(R"({"mcp":{"mode":[]}})").error().text,
            "mcp.mode: invalid type: sequence, expected a string at line 1 column 16");
  EXPECT_EQ(patch_from_value(nlohmann::json(true)).error().text,
            "invalid type: boolean `true`, expected struct ProfilePatch");
  EXPECT_FALSE(read_patch("{} x").has_value());
}

}  // namespace
}  // namespace quillory::agent_profiles
