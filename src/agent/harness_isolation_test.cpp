#include "agent/harness_isolation.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "agent/policy_test_support.h"

namespace quillory::harness_isolation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class HarnessHomeTest : public testing_support::PolicyWorldTest {
 protected:
  fs::path homes() const { return state_ / "agent-scratch" / "harness-homes"; }

  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(HarnessHomeTest, OnlyCodexAndGrokGetAHome) {
  for (const char* harness : {"claude_code", "gemini_cli", "Codex", "codex ", ""}) {
    auto home = prepare(harness, "t-1");
    ASSERT_TRUE(home.has_value()) << harness;
    EXPECT_FALSE(home->has_value()) << harness;
  }
  EXPECT_FALSE(fs::exists(state_ / "agent-scratch"));
}

TEST_F(HarnessHomeTest, CodexHomeHoldsOnlyTheSignIn) {
  write_file(user_ / ".codex" / "auth.json", R"({"token":"x"})");
  write_file(user_ / ".codex" / "config.toml", "[mcp_servers.mine]");
  auto prepared = prepare("codex", "t-1/2");
  ASSERT_TRUE(prepared.has_value()) << prepared.error().text;
  ASSERT_TRUE(prepared->has_value());
  const IsolatedHome& home = **prepared;
  EXPECT_EQ(home.dir(), homes() / "codex-t-12");
  EXPECT_THAT(home.env(), ElementsAre(EnvPair{"CODEX_HOME", (homes() / "codex-t-12").string()}));
  EXPECT_THAT(names_in(home.dir()), ElementsAre("auth.json"));
  EXPECT_EQ(read_file(home.dir() / "auth.json"), R"({"token":"x"})");
  EXPECT_EQ(mode_of(home.dir() / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(home.dir()), 0700u);
  EXPECT_EQ(mode_of(homes()), 0700u);

  // The agent's own files go with the home.
  write_file(home.dir() / "sessions" / "2024" / "log.jsonl", "{}");
  const fs::path dir = home.dir();
  prepared = std::unexpected(Error{"turn over"});
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(homes()));
}

TEST_F(HarnessHomeTest, GrokHomeGetsItsFilesAndConfig) {
  write_file(user_ / ".grok" / "auth.json", "a");
  write_file(user_ / ".grok" / "agent_id", "id");
  auto with_id = prepare("grok_build", "task");
  ASSERT_TRUE(with_id.has_value() && with_id->has_value()) << with_id.error().text;
  const fs::path dir = (*with_id)->dir();
  EXPECT_THAT((*with_id)->env(), ElementsAre(EnvPair{"GROK_HOME", dir.string()}));
  EXPECT_THAT(names_in(dir), ElementsAre("agent_id", "auth.json", "config.toml"));
  for (const char* file : {"agent_id", "auth.json", "config.toml"})
    EXPECT_EQ(mode_of(dir / file), 0600u) << file;
  const std::string config = read_file(dir / "config.toml");
  EXPECT_EQ(config.size(), 587u);
  EXPECT_EQ(config, grok_config_text());
  EXPECT_TRUE(config.starts_with("# Written by Quillory for one unattended turn.\n"));
  EXPECT_NE(config.find("\n\n[compat.cursor]\nskills = false\nrules = false\nagents = false\nmcps = false\n"
                        "hooks = false\nsessions = false\n\n[compat.codex]\n"),
            std::string::npos);
  EXPECT_TRUE(
      config.ends_with("[compat.codex]\nskills = false\nrules = false\nagents = false\nmcps = false\n"
                       "hooks = false\nsessions = false\n"));
  *with_id = std::nullopt;

  fs::remove(user_ / ".grok" / "agent_id");
  auto without_id = prepare("grok_build", "task");
  ASSERT_TRUE(without_id.has_value() && without_id->has_value()) << without_id.error().text;
  EXPECT_THAT(names_in((*without_id)->dir()), ElementsAre("auth.json", "config.toml"));
}

TEST_F(HarnessHomeTest, MissingSignInIsRefusedAndLeavesNoHome) {
  struct Case {
    const char *harness, *want;
  };
  make_dir("user/.grok/auth.json");  // a directory, not a regular file
  for (auto [harness, want] : {
           Case{"codex",
                "codex has no .codex/auth.json to carry into an isolated turn; sign in to the product CLI "
                "first"},
           Case{"grok_build",
                "grok_build has no .grok/auth.json to carry into an isolated turn; sign in to the "
                "product CLI first"},
       }) {
    auto home = prepare(harness, "t");
    ASSERT_FALSE(home.has_value()) << harness;
    EXPECT_EQ(home.error().text, want);
  }
  EXPECT_TRUE(names_in(homes()).empty());
}

TEST_F(HarnessHomeTest, AuthFollowedThroughALink) {
  write_file(root_ / "elsewhere" / "auth.json", "linked");
  fs::create_directories(user_ / ".codex");
  fs::create_symlink(root_ / "elsewhere" / "auth.json", user_ / ".codex" / "auth.json");
  auto home = prepare("codex", "t");
  ASSERT_TRUE(home.has_value()) << home.error().text;
  EXPECT_EQ(read_file((*home)->dir() / "auth.json"), "linked");
  EXPECT_FALSE(fs::is_symlink((*home)->dir() / "auth.json"));
}

TEST_F(HarnessHomeTest, NamesFromTheTaskId) {
  write_file(user_ / ".codex" / "auth.json", "a");
  struct Case {
    std::string task_id, want;
  };
  for (const auto& [task_id, want] : {
           Case{std::string(60, 'q'), "codex-" + std::string(48, 'q')},
           Case{"../..", "codex-"},
       }) {
    auto home = prepare("codex", task_id);
    ASSERT_TRUE(home.has_value()) << home.error().text;
    EXPECT_EQ((*home)->dir(), homes() / want);
  }
}

TEST_F(HarnessHomeTest, LeftoverOfACrashedTurnIsReplaced) {
  write_file(user_ / ".codex" / "auth.json", "fresh");
  write_file(homes() / "codex-t" / "auth.json", "stale");
  write_file(homes() / "codex-t" / "history" / "old.jsonl", "old");
  auto home = prepare("codex", "t");
  ASSERT_TRUE(home.has_value()) << home.error().text;
  EXPECT_EQ((*home)->dir(), homes() / "codex-t");
  EXPECT_THAT(names_in((*home)->dir()), ElementsAre("auth.json"));
  EXPECT_EQ(read_file((*home)->dir() / "auth.json"), "fresh");
}

TEST_F(HarnessHomeTest, ConcurrentTurnsOfOneStemGetTheirOwnHomes) {
  write_file(user_ / ".codex" / "auth.json", "a");
  auto first = prepare("codex", "t.1");
  auto second = prepare("codex", "t1");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)->dir(), homes() / "codex-t1");
  EXPECT_EQ((*second)->dir(), homes() / "codex-t1.2");
  EXPECT_TRUE(fs::exists((*first)->dir() / "auth.json"));
  EXPECT_THAT((*second)->env(), ElementsAre(EnvPair{"CODEX_HOME", (homes() / "codex-t1.2").string()}));
}

TEST_F(HarnessHomeTest, RemovalNeverFollowsLinksPlantedInside) {
  write_file(user_ / ".codex" / "auth.json", "a");
  const fs::path precious = make_dir("precious");
  write_file(precious / "keep.txt", "keep");
  write_file(precious / "deeper" / "keep.txt", "keep");
  auto home = prepare("codex", "t");
  ASSERT_TRUE(home.has_value());
  const fs::path dir = (*home)->dir();
  fs::create_directory_symlink(precious, dir / "link-to-dir");
  fs::create_symlink(precious / "keep.txt", dir / "link-to-file");
  fs::create_directories(dir / "a" / "b");
  fs::create_directory_symlink(precious / "deeper", dir / "a" / "b" / "link");
  fs::permissions(dir / "a", fs::perms::none);
  *home = std::nullopt;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(read_file(precious / "keep.txt"), "keep");
  EXPECT_EQ(read_file(precious / "deeper" / "keep.txt"), "keep");
}

TEST_F(HarnessHomeTest, AHomeSwappedForALinkLosesOnlyTheLink) {
  const fs::path precious = make_dir("precious");
  write_file(precious / "keep.txt", "keep");
  fs::create_directories(homes());
  fs::create_directory_symlink(precious, homes() / "codex-t");
  remove_tree_no_follow(homes() / "codex-t");
  EXPECT_FALSE(fs::exists(fs::symlink_status(homes() / "codex-t")));
  EXPECT_EQ(read_file(precious / "keep.txt"), "keep");
}

// Every agent may write agent-scratch, so whatever it leaves there in the way of the host's next home must
// send nothing of the host's anywhere else: no mode changed, no directory made, no sign-in copied.
TEST_F(HarnessHomeTest, LinksPlantedInTheScratchLeadTheHostNowhere) {
  write_file(user_ / ".codex" / "auth.json", "sign-in");
  const fs::path target = make_dir("user/.config");
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path scratch = state_ / "agent-scratch";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"harness-homes is a link", [&] { fs::create_directory_symlink(target, homes()); }},
      {"harness-homes is a file", [&] { write_file(homes(), "x"); }},
      {"the home is a link",
       [&] {
         fs::create_directories(homes());
         fs::create_directory_symlink(target, homes() / "codex-t");
       }},
      {"agent-scratch is a link",
       [&] {
         fs::remove_all(scratch);
         fs::create_directory_symlink(target, scratch);
       }},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch);
    c.plant();
    {
      auto home = prepare("codex", "t");
      ASSERT_TRUE(home.has_value()) << c.what << ": " << home.error().text;
      ASSERT_TRUE(home->has_value()) << c.what;
      EXPECT_TRUE(fs::is_directory(fs::symlink_status((*home)->dir()))) << c.what;
      EXPECT_EQ(read_file((*home)->dir() / "auth.json"), "sign-in") << c.what;
      // The agent of the turn moves the homes away and leaves a link in their place; the home still goes.
      write_file(target / "codex-t" / "keep", "user-file");
      fs::rename(homes(), scratch / "moved");
      fs::create_directory_symlink(target, homes());
    }
    EXPECT_EQ(mode_of(target), 0750u) << c.what;
    EXPECT_EQ(read_file(target / "codex-t" / "keep"), "user-file") << c.what;
    EXPECT_FALSE(fs::exists(target / "auth.json")) << c.what;
    EXPECT_FALSE(fs::exists(target / "codex-t" / "auth.json")) << c.what;
    EXPECT_FALSE(fs::exists(scratch / "moved" / "codex-t")) << c.what;
    fs::remove_all(target / "codex-t");
  }
}

// What an agent can do to its own home, as the user it runs as: root ignores file modes, so the cases run
// as nobody in a child process when the test runs as root.
TEST_F(HarnessHomeTest, HomesTheAgentLockedOrNestedDeepAreRemovedAsAnOrdinaryUser) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a read-only home",
       [](const fs::path& home) { fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec); }},
      {"a read-only folder inside",
       [](const fs::path& home) {
         write_file(home / "cache" / "sub" / "f", "x");
         for (const fs::path& dir : {home / "cache" / "sub", home / "cache"})
           fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"an unreadable folder inside",
       [](const fs::path& home) {
         write_file(home / "locked" / "f", "x");
         fs::permissions(home / "locked", fs::perms::none);
       }},
      {"a tree 300 folders deep",
       [](const fs::path& home) {
         fs::path deep = home;
         for (int i = 0; i < 300; ++i) deep /= "d";
         write_file(deep / "f", "x");
         fs::permissions(deep, fs::perms::owner_read | fs::perms::owner_exec);
       }},
  };
  write_file(user_ / ".codex" / "auth.json", R"({"token":"x"})");

  auto report = run_as_ordinary_user([&](const Say& say) {
    auto fail = [&](const std::string& why) {
      say(why);
      ::_exit(1);
    };
    try {
      for (const auto& c : cases) {
        auto turn = prepare("codex", "t");
        if (!turn || !*turn) fail(std::string(c.what) + ": prepare failed");
        const fs::path dir = (*turn)->dir();
        c.plant(dir);
        turn = std::unexpected(Error{"turn over"});
        if (fs::exists(fs::symlink_status(dir))) fail(std::string(c.what) + ": the home survived its turn");

        // A home left behind by a turn that died goes at the next turn of the task.
        fs::create_directories(dir);
        write_file(dir / "auth.json", "stale");
        c.plant(dir);
        auto next = prepare("codex", "t");
        if (!next) fail(std::string(c.what) + ": next turn: " + next.error().text);
        if (names_in(dir) != std::set<std::string>{"auth.json"} ||
            read_file(dir / "auth.json") != R"({"token":"x"})")
          fail(std::string(c.what) + ": the next turn did not get a fresh home");
      }
    } catch (const std::exception& e) {
      fail(e.what());
    }
  });
  if (!report) GTEST_SKIP() << "running as root and there is no user nobody to run the cases as";
  EXPECT_TRUE(WIFEXITED(report->status) && WEXITSTATUS(report->status) == 0) << report->said;
}

TEST_F(HarnessHomeTest, UnusableStateDirectoryIsReported) {
  write_file(root_ / "blocker", "x");
  testing_support::ScopedEnv home("QUILLORY_DESKTOP_HOME", (root_ / "blocker").c_str());
  auto prepared = prepare("codex", "t");
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text, "scratch root: Not a directory");
}

}  // namespace
}  // namespace quillory::harness_isolation
