#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "discovery/adapter_install.h"
#include "discovery/discovery_test_support.h"

namespace quillory::adapter_install {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using testing_support::FakeMachine;
using Env = std::vector<EnvPair>;

class AdapterEnv : public FakeMachine {
 protected:
  fs::path managed_bin() const { return state() / "runtime" / "node-v24.18.1" / "bin"; }
  fs::path package_dir(std::string_view package) const {
    return state() / "adapters" / "node_modules" / fs::path(package);
  }
};

TEST_F(AdapterEnv, OnlyAdapterHarnessesGetPairs) {
  script(bin() / "codex", "true");
  script(bin() / "claude", "true");
  node(bin(), "v22.0.0");  // a system Node.js leaves PATH alone
  for (std::string_view id : {"grok_build", "gemini_cli", "my_agent", "Codex", ""})
    EXPECT_THAT(adapter_spawn_env(id), ::testing::IsEmpty()) << id;
  EXPECT_EQ(adapter_spawn_env("codex"), (Env{{"CODEX_PATH", (bin() / "codex").string()}}));
  EXPECT_EQ(adapter_spawn_env("claude_code"), (Env{{"CLAUDE_CODE_EXECUTABLE", (bin() / "claude").string()}}));
}

TEST_F(AdapterEnv, NothingFoundGivesNoPairs) {
  EXPECT_THAT(adapter_spawn_env("claude_code"), ::testing::IsEmpty());
}

TEST_F(AdapterEnv, ManagedRuntimeGoesFirstOnThePath) {
  script(bin() / "codex", "true");
  managed_node("v24.18.1");
  EXPECT_EQ(adapter_spawn_env("codex"), (Env{{"CODEX_PATH", (bin() / "codex").string()},
                                             {"PATH", managed_bin().string() + ":" + bin().string()}}));
  // Without the program only the runtime pair is left.
  EXPECT_EQ(adapter_spawn_env("claude_code"), (Env{{"PATH", managed_bin().string() + ":" + bin().string()}}));
}

TEST_F(AdapterEnv, CommandLinesAreRecognisedByProgramNameOrPackageFolder) {
  script(bin() / "codex", "true");
  script(bin() / "claude", "true");
  const Env claude{{"CLAUDE_CODE_EXECUTABLE", (bin() / "claude").string()}};
  const Env codex{{"CODEX_PATH", (bin() / "codex").string()}};
  auto in_codex_package = file(package_dir("@agentclientprotocol/codex-acp") / "dist" / "index.js");
  auto in_claude_package = file(package_dir("@agentclientprotocol/claude-agent-acp") / "dist" / "index.js");
  auto linked = root() / "anywhere" / "agent";
  fs::create_directories(linked.parent_path());
  fs::create_symlink(in_codex_package, linked);
  struct Case {
    std::vector<std::string> argv;
    Env want;
  };
  for (const auto& [argv, want] : {
           Case{{"/opt/x/claude-agent-acp", "--flag"}, claude},
           Case{{"C:/x/claude-agent-acp.cmd"}, claude},
           Case{{"claude-agent-acp.cmd.cmd"}, claude},
           Case{{"/usr/local/bin/codex-acp"}, codex},
           Case{{in_codex_package.string()}, codex},
           Case{{in_claude_package.string()}, claude},
           Case{{linked.string()}, codex},  // resolved to its canonical form first
           Case{{"/opt/x/index.js"}, {}},
           Case{{"codex"}, {}},
           Case{{"CODEX-ACP"}, {}},
           Case{{}, {}},
       })
    EXPECT_EQ(adapter_spawn_env_for_command(argv), want) << (argv.empty() ? "(empty)" : argv.front());
}

class ToolPaths : public FakeMachine {
 protected:
  // The tools live outside the home directory unless a case puts them there.
  fs::path tools() const { return root() / "tools"; }
  void use_path(const fs::path& dir) { env_.set("PATH", dir.string()); }
  test_support::EnvOverrides env_;
};

using Paths = std::vector<fs::path>;

// Where a program was found says nothing of what else it needs: the list names the program's own files and
// never the folder holding it, nor the one above a `bin` folder (a dotfiles repository with the files its
// links point to, a cargo or go home with its tokens and projects).
TEST_F(ToolPaths, OnlyTheProgramsOwnFilesWhereverTheyLie) {
  struct Case {
    std::string name;
    fs::path program;
  };
  const Case cases[] = {
      {"a prefix outside the home", tools() / "bin" / "codex"},
      {"a wrapper in ~/src/dotfiles/bin", home() / "src" / "dotfiles" / "bin" / "claude"},
      {"cargo install with CARGO_HOME in ~/.local/share",
       home() / ".local" / "share" / "cargo" / "bin" / "codex"},
      {"go install", home() / "go" / "bin" / "codex"},
      {"~/.local/bin", home() / ".local" / "bin" / "claude"},
      {"a bin folder right in the home", home() / "bin" / "codex"},
  };
  for (const auto& c : cases) {
    script(c.program, "true");
    file(c.program.parent_path().parent_path() / "credentials.toml", "token");
    use_path(c.program.parent_path());
    EXPECT_EQ(sandbox_readable_tool_paths(), (Paths{c.program})) << c.name;
  }
}

TEST_F(ToolPaths, NothingFoundGivesNothing) {
  EXPECT_THAT(sandbox_readable_tool_paths(), ::testing::IsEmpty());
}

TEST_F(ToolPaths, LinkChainIsFollowedToTheRealProgram) {
  // bin/claude -> ../lib/claude/cli -> cli.js (relative links), the npm layout.
  auto real = script(tools() / "lib" / "claude" / "cli.js", "true");
  fs::create_symlink("cli.js", tools() / "lib" / "claude" / "cli");
  fs::create_directories(tools() / "bin");
  fs::create_symlink("../lib/claude/cli", tools() / "bin" / "claude");
  use_path(tools() / "bin");
  EXPECT_EQ(sandbox_readable_tool_paths(), (Paths{
                                               tools() / "bin" / ".." / "lib" / "claude" / "cli",
                                               tools() / "bin" / ".." / "lib" / "claude" / "cli.js",
                                               tools() / "bin" / "claude",
                                               real,
                                           }));
}

TEST_F(ToolPaths, BothProgramsAreListed) {
  auto codex = script(tools() / "bin" / "codex", "true");
  auto claude = script(tools() / "bin" / "claude", "true");
  use_path(tools() / "bin");
  EXPECT_EQ(sandbox_readable_tool_paths(), (Paths{claude, codex}));
  // A turn takes only its own harness's program: one lying where it cannot be served refuses only those.
  struct Case {
    std::string_view harness;
    Paths want;
  };
  for (const auto& c :
       {Case{"claude_code", {claude}}, Case{"codex", {codex}}, Case{"gemini_cli", {}}, Case{"my_agent", {}}})
    EXPECT_EQ(sandbox_readable_tool_paths_of(c.harness), c.want) << c.harness;
}

TEST_F(ToolPaths, CanonicalProgramEndingTheChainIsListedOnce) {
  auto real = script(tools() / "bin" / "real", "true");
  fs::create_symlink("real", tools() / "bin" / "codex");
  use_path(tools() / "bin");
  EXPECT_EQ(sandbox_readable_tool_paths(), (Paths{tools() / "bin" / "codex", real}));
}

TEST_F(ToolPaths, LongChainStopsAfterSixteenLinks) {
  auto real = script(tools() / "real", "true");
  fs::create_directories(tools() / "links");
  fs::create_symlink(real, tools() / "links" / "l20");
  for (int i = 19; i >= 0; --i)
    fs::create_symlink("l" + std::to_string(i + 1), tools() / "links" / ("l" + std::to_string(i)));
  fs::create_directories(tools() / "bin");
  fs::create_symlink(tools() / "links" / "l0", tools() / "bin" / "codex");
  use_path(tools() / "bin");
  auto paths = sandbox_readable_tool_paths();
  // The program, 16 links and the canonical program; l16..l20 are never reached.
  EXPECT_EQ(paths.size(), 1u + 16u + 1u);
  EXPECT_THAT(paths, ::testing::Contains(tools() / "links" / "l15"));
  EXPECT_THAT(paths, ::testing::Not(::testing::Contains(tools() / "links" / "l16")));
  EXPECT_THAT(paths, ::testing::Contains(real));
}

TEST_F(ToolPaths, TooShallowToGrant) {
  struct Case {
    fs::path dir;
    bool want;
  };
  for (const auto& [dir, want] : {
           Case{"/", true},
           Case{"/usr", true},
           Case{"/Users", true},
           Case{"/usr/", true},
           Case{"/usr/local", false},
           Case{"/opt/homebrew", false},
           Case{home(), true},
           Case{home() / "", true},
           Case{home() / ".local", true},
           Case{home() / "Library", true},
           Case{home() / ".local" / "bin", false},
           Case{home() / "a" / "b", false},
           Case{root(), false},
       })
    EXPECT_EQ(is_too_shallow_to_grant(dir), want) << dir;

  fs::create_symlink(home(), root() / "home-link");
  EXPECT_TRUE(is_too_shallow_to_grant(root() / "home-link"));

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(is_too_shallow_to_grant("/usr"));
}

}  // namespace
}  // namespace quillory::adapter_install
