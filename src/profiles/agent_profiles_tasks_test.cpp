/*
 * Checks three things: the identity text put before a task, the list of profiles announced for
 * publishing, and the directory a task may run in. The first two work on profiles built in memory.
 * The directory tests share the CwdTest fixture, which lays out real folders and a symlink,
 * because resolve_cwd, path_within and constrain_worker_cwd depend on what exists on disk. Results
 * and errors are flattened to one string by outcome(), so a table row can expect either. The
 * constrain_worker_cwd tests store profiles or default roots before they call it, since it reads
 * them from the saved state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "profiles/agent_profiles.h"
#include "profiles/profiles_test_support.h"
#include "state/config.h"

namespace quillory::agent_profiles {
namespace {

using ::testing::ElementsAre;

AgentProfile named(std::string name, std::string prompt) {
  AgentProfile p;
  p.name = std::move(name);
  p.identity_prompt = std::move(prompt);
  return p;
}

TEST(IdentityBlock, WrapsThePromptInATagNamedAfterTheProfile) {
  struct Case {
    AgentProfile profile;
    std::string want;
  };
  // Only double quotes in the name are altered, becoming single quotes so they cannot end the
  // attribute; angle brackets, ampersands and backslashes pass through. The prompt is copied
  // verbatim, even when it holds a closing tag. An empty prompt yields no block at all, although
  // the profile has a name.
  const std::vector<Case> cases = {
      {named("Ann", "You review code."),
       "<agent-identity name=\"Ann\">\nYou review code.\n</agent-identity>\n\n"},
      {named("Say \"hi\"", "p"), "<agent-identity name=\"Say 'hi'\">\np\n</agent-identity>\n\n"},
      {named("<b> & \\", "p"), "<agent-identity name=\"<b> & \\\">\np\n</agent-identity>\n\n"},
      {named("Ann", "a\n</agent-identity>\nb"),
       "<agent-identity name=\"Ann\">\na\n</agent-identity>\nb\n</agent-identity>\n\n"},
      {named("Ann", ""), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity_block(c.profile), c.want) << c.profile.name;
    // The block ends in a blank line and the task text follows it directly, so for the profile
    // with an empty prompt the composed text is exactly the task.
    EXPECT_EQ(compose_prompt(c.profile, "Fix the bug.\n"), c.want + "Fix the bug.\n") << c.profile.name;
  }
}

TEST(PublishPayload, AnnouncesPublishedReadOnlyProfilesInStoreOrder) {
  // Derives the fields from the one-letter id so that expected values can be read off: "c" gives
  // 'c' - 'a' + 1 = 3, hence "avatar_03". Profile "b" alone has no purpose, which shows that an
  // empty one is still announced. The id is copied, not moved, because the later lines read it
  // again.
  auto profile = [](std::string id, bool published, std::string harness,
                    std::string capability = "read_only") {
    AgentProfile p;
    p.id = id;
    p.name = "name " + id;
    p.purpose = id == "b" ? "" : "purpose " + id;
    p.avatar_id = "avatar_0" + std::to_string(id[0] - 'a' + 1);
    p.harness_id = std::move(harness);
    p.capability = std::move(capability);
    p.identity_prompt = "secret prompt";
    p.cloud.published = published;
    return p;
  };
  // "a" drops out as unpublished and "d" for its capability. "f" stays in, so blanks around the
  // capability are ignored. "e" stays in but is not ready, because harness ids are compared with
  // case.
  const std::vector<AgentProfile> profiles = {
      profile("a", false, "codex"),      profile("b", true, "codex"),
      profile("c", true, "claude_code"), profile("d", true, "gemini_cli", "writer"),
      profile("e", true, "Codex"),       profile("f", true, "codex", " read_only "),
  };
  // "grok_build" is ready but no profile uses it, so it must add nothing to the result.
  const std::vector<std::string> ready = {"codex", "grok_build"};
  auto ids = publish_payload(profiles, ready);
  EXPECT_THAT(ids,
              ElementsAre(AgentIdentity{"b", "name b", "ready", "codex", "avatar_02", ""},
                          AgentIdentity{"c", "name c", "not_ready", "claude_code", "avatar_03", "purpose c"},
                          AgentIdentity{"e", "name e", "not_ready", "Codex", "avatar_05", "purpose e"},
                          AgentIdentity{"f", "name f", "ready", "codex", "avatar_06", "purpose f"}));
  // Pins the exact text sent: the harness id appears under "harness_family", the empty purpose is
  // kept as a key, and the identity prompt does not appear.
  EXPECT_EQ(
      ids[0].to_json().dump(),
      R"({"agent_id":"b","avatar_id":"avatar_02","harness_family":"codex","name":"name b","purpose":"",)"
      R"("status":"ready"})");
  // Readiness affects the status, not the selection: with no harness ready, the same number of
  // profiles is announced.
  EXPECT_TRUE(publish_payload(profiles, {}).size() == 4);
}

// Supplies two sibling folders whose names share a prefix (app, apps), a second root, an outside
// folder, and a link inside app that leads to the outside one. Each is a way a plain string
// comparison of paths could go wrong.
class CwdTest : public ProfilesTest {
 protected:
  // The base SetUp must come first, as dir() builds on the root_ it prepares. dir() returns
  // canonical paths, so the expected strings match resolved results even if the temporary
  // directory is itself reached through a link.
  void SetUp() override {
    ProfilesTest::SetUp();
    app_ = dir("w/app");
    apps_ = dir("w/apps");
    second_ = dir("second");
    outside_ = dir("outside");
    fs::create_directories(app_ / "src");
    fs::create_symlink(outside_, app_ / "escape");
  }

  AgentProfile profile(std::vector<fs::path> roots, std::string name = "Ann") const {
    AgentProfile p;
    // The id is built before the next line moves the name away; swapped, it would be read from a
    // moved-from string.
    p.id = "ag_" + name;
    p.name = std::move(name);
    p.harness_id = "codex";
    for (const auto& r : roots) p.workspaces.push_back(WorkspaceScope{r.string()});
    return p;
  }

  // Replaces the whole list in the saved state. ASSERT_TRUE needs a void function and on failure
  // leaves only this helper, so the calling test would carry on.
  static void set_default_roots(std::vector<std::string> roots) {
    auto saved = config::update([&](config::State& s) { s.default_workspace_roots = roots; });
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  fs::path app_, apps_, second_, outside_;
};

std::string outcome(const Result<std::string>& r) {
  return r ? *r : "error: " + r.error().text;
}

TEST_F(CwdTest, ResolveCwdKeepsATaskInsideItsProfilesWorkspaces) {
  const AgentProfile ann = profile({app_, second_});
  const std::string a = app_.string();
  struct Case {
    std::string name;
    AgentProfile profile;
    std::string requested, want;
  };
  // Requests are trimmed and resolved before the check, so " <app>/ " becomes the app folder. A
  // blank request picks the first root that exists. Line breaks and quotes are escaped in errors,
  // which keeps "gone\nerror: forged" on one line. When every root is gone, a blank request
  // reports that no workspace exists, whereas a real directory is reported as outside the scope.
  const std::vector<Case> cases = {
      {"the root itself", ann, " " + a + "/ ", a},
      {"a subdirectory", ann, a + "/src/../src", a + "/src"},
      {"the second root", ann, second_.string(), second_.string()},
      {"a sibling sharing a prefix", ann, apps_.string(),
       "error: " + apps_.string() + " is outside the workspace scope of agent \"Ann\""},
      {"a link leading outside", ann, a + "/escape",
       "error: " + a + "/escape is outside the workspace scope of agent \"Ann\""},
      {"missing", ann, a + "/gone", "error: " + a + "/gone no longer exists"},
      {"missing, with a line break", ann, a + "/gone\nerror: forged",
       "error: " + a + R"(/gone\nerror: forged no longer exists)"},
      {"nothing requested", ann, "  ", a},
      {"first root gone", profile({root_ / "gone", second_}), "", second_.string()},
      {"every root gone", profile({root_ / "gone"}, "Bo\"b"), "",
       "error: no workspace of agent \"Bo\\\"b\" exists on this machine"},
      {"every root gone, existing request", profile({root_ / "gone"}), a,
       "error: " + a + " is outside the workspace scope of agent \"Ann\""},
      {"no workspaces", profile({}), a,
       "error: agent \"Ann\" has no workspace scope; edit it before running"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(resolve_cwd(c.profile, c.requested)), c.want) << c.name;

  // A regular file inside the workspace gets the same answer as a missing path, since a task needs
  // a directory to run in.
  fs::path file = app_ / "notes.txt";
  write_file(file, "x");
  EXPECT_EQ(outcome(resolve_cwd(ann, file.string())), "error: " + file.string() + " no longer exists");
}

TEST_F(CwdTest, PathWithinComparesResolvedDirectoriesByWholeComponents) {
  EXPECT_TRUE(path_within(app_, app_));
  EXPECT_TRUE(path_within(app_, app_ / "src"));
  // Both sides are resolved first: the "." and the "src/.." vanish and the two paths name the same
  // folder.
  EXPECT_TRUE(path_within(root_ / "w" / "." / "app", app_ / "src" / ".."));
  EXPECT_FALSE(path_within(app_, apps_));
  EXPECT_FALSE(path_within(app_, app_ / "escape"));
  // A path that does not exist is never within anything, and a missing root contains nothing.
  EXPECT_FALSE(path_within(app_, app_ / "missing"));
  EXPECT_FALSE(path_within(root_ / "missing", app_));
}

TEST_F(CwdTest, WithProfilesOnlyTheirWorkspacesCount) {
  // The first profile's only root is missing, so a fallback to the first workspace has to skip it
  // and reach Ann's. The default root set next is the outside folder, which must stay refused
  // while profiles exist.
  ASSERT_TRUE(
      save_unlocked({profile({root_ / "gone"}, "Gone"), profile({app_}, "Ann"), profile({second_}, "Sec")})
          .has_value());
  set_default_roots({outside_.string()});
  const std::string outside_every =
      "error: working directory is outside every agent profile workspace; edit a profile or open the project "
      "under a workspace root";
  struct Case {
    std::string name, preferred, fallback, want;
  };
  // A blank preference and an unsuitable one end differently. With " " and an outside fallback the
  // result is the first existing workspace; with the apps folder and the same fallback it is an
  // error.
  const std::vector<Case> cases = {
      {"preferred fits a later profile", (second_ / ".").string(), app_.string(), second_.string()},
      {"preferred fits nowhere, fallback does", apps_.string(), " " + app_.string() + "/src ",
       (app_ / "src").string()},
      {"preferred fits nowhere, no fallback", apps_.string(), "", outside_every},
      {"both fit nowhere", apps_.string(), outside_.string(), outside_every},
      {"nothing preferred, fallback fits", "", second_.string(), second_.string()},
      {"nothing preferred, fallback fits nowhere", " ", outside_.string(), app_.string()},
      {"nothing at all", "", "", app_.string()},
      {"default roots play no part", outside_.string(), "", outside_every},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(constrain_worker_cwd(c.preferred, c.fallback)), c.want) << c.name;
}

TEST_F(CwdTest, WithoutProfilesTheDefaultRootsCount) {
  const std::string no_roots =
      "error: no agent profiles and no default_workspace_roots; create a profile or `quillory config set "
      "default_workspace_roots=/path/to/project` before unattended work";
  EXPECT_EQ(outcome(constrain_worker_cwd(app_.string(), "")), no_roots);
  // A configured root that does not exist counts as no root, so the message is the same as before
  // any was set.
  set_default_roots({(root_ / "gone").string()});
  EXPECT_EQ(outcome(constrain_worker_cwd(app_.string(), "")), no_roots);

  set_default_roots({(root_ / "gone").string(), app_.string(), second_.string()});
  const std::string outside_roots =
      "error: working directory is outside every default_workspace_roots entry; edit config or create an "
      "agent "
      "profile";
  const std::string a = app_.string();
  struct Case {
    std::string name, preferred, fallback, want;
  };
  // Here ".." is refused before resolving, even where "src/.." would land on the root itself;
  // resolve_cwd accepts such a path. A fallback is held to the same rule once it is consulted.
  // With nothing preferred, an outside fallback gives the first existing root, skipping the
  // missing one.
  const std::vector<Case> cases = {
      {"preferred under a root", " " + a + "/src ", "", a + "/src"},
      {"preferred is a later root", second_.string(), a, second_.string()},
      {"dots even though inside", a + "/src/..", "", "error: path " + a + "/src/.. must not contain .."},
      {"preferred outside, fallback inside", outside_.string(), a + "/src", a + "/src"},
      {"preferred outside, fallback with dots", outside_.string(), a + "/../app",
       "error: path " + a + "/../app must not contain .."},
      {"both outside", outside_.string(), apps_.string(), outside_roots},
      {"preferred outside, nothing else", outside_.string(), "", outside_roots},
      {"a link leading outside", a + "/escape", "", outside_roots},
      {"nothing preferred", "", "", a},
      {"nothing preferred, fallback outside", "", outside_.string(), a},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(constrain_worker_cwd(c.preferred, c.fallback)), c.want) << c.name;

  // A relative directory may resolve inside a root, but the worker needs an absolute one.
  const fs::path before = fs::current_path();
  fs::current_path(app_);
  EXPECT_EQ(outcome(constrain_worker_cwd("src", "")), "error: path src must be absolute");
  // The current directory belongs to the whole process, so later tests would inherit it. EXPECT_EQ
  // above does not stop the test on a mismatch, so this line still runs.
  fs::current_path(before);
}

TEST_F(CwdTest, AnUnreadableStateIsPassedOnUnchanged) {
  // A lone brace is incomplete JSON, so loading the state fails. The expected text is taken from
  // config::load itself, which keeps the test independent of the parser's wording.
  write_state("{");
  auto refused = constrain_worker_cwd(app_.string(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, config::load().error().text());
}

}  // namespace
}  // namespace quillory::agent_profiles
