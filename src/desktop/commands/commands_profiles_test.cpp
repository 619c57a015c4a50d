/*
 * Runs the profile commands against a real store file and, for deletes, against a fake cloud that
 * logs each request. The delete tests compare three things: the reply, the requests the cloud
 * received and whether the profile is still stored. A profile is marked as published in the store
 * alone, so the log holds no request for that step. Publishing and faces are tested through the
 * Outcome texts the page shows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "desktop/commands/commands.h"
#include "desktop/commands/commands_test_support.h"
#include "testing/fake_cloud.h"

namespace quillory::commands {
namespace {

namespace fs = std::filesystem;

class ProfileCommands : public commands_test::CommandsTest {};

TEST_F(ProfileCommands, StoreOperationsReplyTheStoresResult) {
  auto listed = ui_profiles();
  ASSERT_TRUE(listed.has_value()) << listed.error().text;
  EXPECT_TRUE(listed->empty());
  // Listing an absent store gives an empty list and must not create the file.
  EXPECT_FALSE(fs::exists(store_file()));

  // The input's "description" is what the profile holds as purpose, as the check after the create
  // shows.
  auto input = agent_profiles::new_profile_from_value({{"name", "Scout"},
                                                       {"harness_id", "codex"},
                                                       {"description", "reads"},
                                                       {"workspaces", {{{"root", work_}}}}});
  ASSERT_TRUE(input.has_value()) << input.error().text;
  auto made = ui_profile_create(*input);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(made->purpose, "reads");

  // Only the name is set, so the patch asks for no other change.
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
  // Name and harness are filled in so that the missing folder is the one reason for the refusal.
  agent_profiles::NewProfile no_folder;
  no_folder.name = "X";
  no_folder.harness_id = "codex";
  auto refused = ui_profile_create(no_folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "at least one workspace root is required");
}

class DeleteProfile : public commands_test::CommandsTest {
 protected:
  // Signed in to the stand-in cloud with a token that is good for an hour.
  void sign_in(std::chrono::seconds valid_for = std::chrono::hours(1)) {
    const auto session = cloud_.make_session(cloud_.base_url() + "/mcp");
    // The tokens, client id and address all come from the same fake cloud, so its session and the
    // saved state match.
    edit_state([&](config::State& s) {
      s.base_url = cloud_.base_url();
      s.client_id = session.client_id;
      s.access_token = session.access_token;
      s.refresh_token = session.refresh_token;
      // A negative valid_for puts the expiry in the past, which gives a token that has already run
      // out.
      s.expires_at = datetime::now() + valid_for;
    });
  }
  agent_profiles::AgentProfile published(std::string name) const {
    auto made = profile(std::move(name));
    // Sets the mark in the local store and sends nothing, so a test can have a published profile
    // without being signed in.
    auto marked = agent_profiles::set_published(made.id, true);
    // ASSERT cannot be used in a function that returns a value. A failure is recorded here and the
    // unmarked profile is returned below.
    EXPECT_TRUE(marked.has_value()) << marked.error().text;
    return marked.value_or(made);
  }
  std::vector<fake_cloud::LoggedRequest> deletes(const std::string& id) const {
    return cloud_.requests("DELETE", "/agent-runtime/v1/agents/" + id);
  }
  static bool stored(const std::string& id) {
    // The outer result fails when the store cannot be read and the inner one is empty when the id
    // is unknown. Both count as not stored.
    auto found = agent_profiles::get(id);
    return found && found->has_value();
  }

  // Each test gets a new fixture and with it a new cloud, so the request log starts empty.
  fake_cloud::FakeCloud cloud_;
};

TEST_F(DeleteProfile, CloudAnswersDecideWhetherTheProfileGoes) {
  sign_in();
  struct Case {
    int status;
    std::string body;
    bool removed;
    std::string error;  // with {id} for the profile's id
  };
  const Case cases[] = {
      {204, "", true, ""},
      {200, R"({"deleted":true})", true, ""},
      {200, "", true, ""},
      // The cloud no longer knows the agent (published while offline): nothing is left to delete there.
      {404, R"({"error":"agent not found"})", true, ""},
      {500, "", false, "DELETE /agent-runtime/v1/agents/{id}: status 500"},
      {401, "", false, "DELETE /agent-runtime/v1/agents/{id}: status 401"},
  };
  for (const auto& c : cases) {
    // The body is part of the name so that the two cases with status 200 and different bodies can
    // be told apart.
    const auto p = published("Agent " + std::to_string(c.status) + c.body);
    cloud_.force_reply("DELETE", "/agent-runtime/v1/agents/.*", c.status, c.body);
    auto got = ui_profile_delete(p.id);
    // Exactly one request for every status: neither the 500 nor the 401 is followed by a second
    // attempt.
    EXPECT_EQ(deletes(p.id).size(), 1u) << c.status;
    if (c.removed) {
      ASSERT_TRUE(got.has_value()) << c.status << ": " << got.error().text;
      EXPECT_TRUE(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << c.status;
      std::string want = c.error;
      // Puts the real id in place of the four characters "{id}", since ids are only known once the
      // profile has been made.
      want.replace(want.find("{id}"), 4, p.id);
      EXPECT_EQ(got.error().text, want);
    }
    // The profile leaves the store only when the cloud agent is gone. After a failure it stays, so
    // the delete can be repeated.
    EXPECT_EQ(stored(p.id), !c.removed) << c.status;
  }
}

TEST_F(DeleteProfile, OnlyProfilesTheCloudKnowsReachIt) {
  sign_in();
  const auto local = profile("Local");
  const auto once = published("Once");
  // Published and then withdrawn, which differs from a profile that was never published.
  ASSERT_TRUE(agent_profiles::set_published(once.id, false).has_value());
  const auto padded = published("Padded");

  const std::string before = test_support::read_file(store_file());
  auto got = ui_profile_delete("ag_unknown");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_FALSE(*got);
  // The whole file is compared, so a delete of an unknown id must leave the store's contents as
  // they were.
  EXPECT_EQ(test_support::read_file(store_file()), before);

  got = ui_profile_delete(local.id);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_TRUE(deletes(local.id).empty());

  // Unpublished later, the profile keeps its cloud agent id, and the cloud agent goes first.
  got = ui_profile_delete(once.id);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_EQ(deletes(once.id).size(), 1u);

  // Found by the trimmed id, deleted in the cloud and removed from the store under its own id.
  got = ui_profile_delete("  " + padded.id + " ");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(*got);
  EXPECT_EQ(deletes(padded.id).size(), 1u);
  EXPECT_FALSE(stored(padded.id));
  // One request each for "Once" and "Padded". The unknown id and the local profile sent none.
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

TEST_F(DeleteProfile, APublishedProfileNeedsASession) {
  const auto p = published("Lonely");
  // No sign_in comes before this. The delete is refused before any request goes out, and the
  // profile stays.
  auto got = ui_profile_delete(p.id);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "cannot delete a published agent without an authenticated Quillory session");
  EXPECT_TRUE(stored(p.id));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(DeleteProfile, AnExpiredTokenIsRefreshedBeforeTheDelete) {
  // The token ran out a minute ago by the local clock, and the cloud is told below to reject it as
  // well.
  sign_in(std::chrono::seconds(-60));
  const auto p = published("Stale");
  // Read before the delete, which replaces the token in the saved state.
  const std::string old_token = config::load()->access_token;
  cloud_.expire_access_tokens();
  cloud_.force_reply("DELETE", "/agent-runtime/v1/agents/.*", 204, "");
  auto got = ui_profile_delete(p.id);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_TRUE(*got);
  const auto sent = deletes(p.id);
  ASSERT_EQ(sent.size(), 1u);
  // The forced 204 would be sent whatever token came in, so the header has to show that the new
  // one was used.
  EXPECT_NE(sent[0].header("Authorization"), "Bearer " + old_token);
  EXPECT_EQ(cloud_.requests("POST", "/oauth/token").size(), 1u);
}

TEST_F(ProfileCommands, PublishNeedsConsentAndAFreeFace) {
  const auto p = profile("Scout");
  const auto refused = ui_profile_publish(p.id, false);
  EXPECT_EQ(
      actions::to_json(refused).dump(),
      R"({"ok":false,"headline":"Nothing was published","detail":"Publishing sends this agent's name and )"
      R"(face to Quillory and needs your confirmation.","technical":"confirm flag not set"})");
  EXPECT_FALSE(agent_profiles::get(p.id)->value().cloud.published);

  // The ids end at avatar_72, so this one is unknown. The next attempt uses a known id that
  // another profile holds, and it is refused too.
  const auto face = ui_profile_set_avatar(p.id, "avatar_99");
  EXPECT_FALSE(face.ok);
  EXPECT_EQ(face.headline, "Could not change this agent's face");
  EXPECT_EQ(face.technical, "avatar \"avatar_99\" is not available (unknown id or already in use)");
  const auto other = profile("Other");
  EXPECT_FALSE(ui_profile_set_avatar(p.id, other.avatar_id).ok);
  EXPECT_EQ(agent_profiles::get(p.id)->value().avatar_id, p.avatar_id);

  const auto changed = ui_profile_set_avatar(p.id, " avatar_70");
  EXPECT_TRUE(changed.ok) << changed.technical;
  EXPECT_EQ(changed.headline, "Scout has a new face");
  // The id is accepted with its leading blank, but the text repeats it as typed, hence the two
  // spaces.
  EXPECT_EQ(changed.detail, "Using  avatar_70.");

  // Without a run permission, publishing is refused too; unpublishing needs none.
  EXPECT_FALSE(ui_profile_publish(p.id, true).ok);
  EXPECT_TRUE(ui_profile_unpublish(p.id).ok);
}

TEST(AvatarIds, AreTheSeventyTwoInTableOrder) {
  const auto ids = ui_avatar_ids();
  ASSERT_EQ(ids.size(), 72u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Numbers below ten are padded to two digits: i = 8 gives "09" and i = 9 gives "10".
    const std::string number = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    EXPECT_EQ(ids[i], "avatar_" + number);
  }
}

}  // namespace
}  // namespace quillory::commands
