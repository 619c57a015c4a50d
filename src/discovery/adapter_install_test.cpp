/*
 * Checks how an npm adapter is named, found and confined to the app-private prefix. Names are
 * matched exactly, and an executable counts only if its resolved path lies inside the prefix;
 * otherwise the lookup comes back empty and does not turn to PATH. The lookup tests lay out small
 * files and symlinks under a temporary prefix, so no npm is run. Plain path comparison works on
 * the text alone, while the containment check also follows links, and the tests keep the two
 * apart.
 */
#include "discovery/adapter_install.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "discovery/discovery_test_support.h"

namespace quillory::adapter_install {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using testing_support::FakeMachine;

TEST(AdapterPackages, OnlyTheTwoAdapterHarnessesHaveOne) {
  // Has to be an ASSERT: with fewer entries the indexing below would run past the end.
  ASSERT_EQ(all_adapter_packages().size(), 2u);
  EXPECT_EQ(all_adapter_packages()[0].npm_package, "@agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(all_adapter_packages()[1].npm_package, "@agentclientprotocol/codex-acp");

  const AdapterPackage* claude = adapter_package_for("claude_code");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->version, "0.63.0");
  EXPECT_EQ(claude->bin_name, "claude-agent-acp");
  EXPECT_EQ(claude->cli_env_var, "CLAUDE_CODE_EXECUTABLE");
  EXPECT_EQ(claude->description,
            "Installs the Claude Code ACP adapter (npm). Requires Claude Code CLI auth.");
  const AdapterPackage* codex = adapter_package_for("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->version, "1.1.7");
  EXPECT_EQ(codex->bin_name, "codex-acp");
  EXPECT_EQ(codex->cli_env_var, "CODEX_PATH");
  EXPECT_EQ(codex->description, "Installs the Codex ACP adapter (npm). Requires Codex CLI login.");

  // An executable name such as "codex-acp" is not a harness id either. Unknown ids give null, so
  // callers must test the pointer before using it.
  for (std::string_view id : {"gemini_cli", "grok_build", "Codex", " codex", "codex-acp", ""})
    EXPECT_EQ(adapter_package_for(id), nullptr) << id;
}

TEST(Availability, ReadsOnlyExactNames) {
  struct Case {
    std::string_view text;
    Availability::Value want;
  };
  // Any text that is not an exact name, whether by case, a blank or being empty, reads as
  // not_installed and not as an error.
  for (auto [text, want] : {
           Case{"available", Availability::available},
           Case{"adapter_missing", Availability::adapter_missing},
           Case{"runtime_missing", Availability::runtime_missing},
           Case{"cli_missing", Availability::cli_missing},
           Case{"partial", Availability::partial},
           Case{"acp_unreachable", Availability::acp_unreachable},
           Case{"disabled", Availability::disabled},
           Case{"not_installed", Availability::not_installed},
           Case{"Available", Availability::not_installed},
           Case{" disabled", Availability::not_installed},
           Case{"", Availability::not_installed},
       }) {
    EXPECT_EQ(Availability::from(text), want) << text;
    // not_installed is also the fallback, so texts like "Available" cannot come back from name();
    // the way back is checked only for the other values.
    if (want != Availability::not_installed) {
      EXPECT_EQ(Availability(want).name(), text);
    }
  }
  EXPECT_EQ(name(AcpKind::native), "native");
  EXPECT_EQ(name(AcpKind::adapter), "adapter");
}

TEST(PathRelations, ComparePathsComponentWise) {
  struct Case {
    std::string_view path, dir;
    bool under, same;
  };
  // A directory lies under itself. Whole components are compared, so "/a/bc" is not under "/a/b"
  // although the characters match. Doubled and trailing slashes and "." do not count, which makes
  // "/a/b/" and "/a//b" the same. Since ".." stays as it is, "/a/b/../c" still passes as under
  // "/a/b": a caller who needs real containment has to deal with ".." and links first.
  for (auto [path, dir, under, same] : {
           Case{"/a/b", "/a/b", true, true},
           Case{"/a/b/", "/a//b", true, true},
           Case{"/a/./b/c", "/a/b", true, false},
           Case{"/a/bc", "/a/b", false, false},
           Case{"/a", "/a/b", false, false},
           Case{"/a/b/../c", "/a/b", true, false},  // ".." is not resolved here
           Case{"a/b", "/a", false, false},
       }) {
    EXPECT_EQ(lies_under(path, dir), under) << path << " " << dir;
    EXPECT_EQ(same_path(path, dir), same) << path << " " << dir;
  }
}

TEST(ShellQuoted, QuotesAnythingAShellWouldSplitOrExpand) {
  struct Case {
    std::string_view in, want;
  };
  // Harmless paths stay bare for readability. Inside single quotes a shell expands nothing, but a
  // single quote cannot be escaped there, so it closes the quotes, adds \' and opens them again:
  // it's becomes 'it'\''s'. An empty text becomes '', or the argument would vanish from the
  // command.
  for (auto [in, want] : {
           Case{"/home/u/.quillory-desktop/runtime/node-v24.18.1",
                "/home/u/.quillory-desktop/runtime/node-v24.18.1"},
           Case{"/My Files/x", "'/My Files/x'"},
           Case{"/a/it's", "'/a/it'\\''s'"},
           Case{"$(rm -rf ~)", "'$(rm -rf ~)'"},
           Case{"*", "'*'"},
           Case{"", "''"},
       })
    EXPECT_EQ(shell_quoted(in), want) << in;
}

class AdapterPrefix : public FakeMachine {
 protected:
  fs::path prefix() const { return state() / "adapters"; }
  // A scoped package name contains a slash, so it becomes two directory levels below node_modules.
  fs::path package_dir(std::string_view package) const {
    return prefix() / "node_modules" / fs::path(package);
  }
  fs::path codex_dir() const { return package_dir("@agentclientprotocol/codex-acp"); }
  // npm puts the links to the executables of a local install here.
  fs::path links() const { return prefix() / "node_modules" / ".bin"; }
  static const AdapterPackage& codex() { return *adapter_package_for("codex"); }
};

TEST_F(AdapterPrefix, AnyLookupCreatesAPrivatePrefix) {
  ::umask(022);
  // Even a lookup that finds nothing creates the prefix. Under umask 022 a directory made with
  // default rights would get 0755, so the owner-only rights checked below must have been asked
  // for.
  EXPECT_EQ(resolve_adapter_binary("codex-acp"), std::nullopt);
  EXPECT_EQ(fs::status(prefix()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(adapter_prefix().value(), prefix());
}

TEST_F(AdapterPrefix, PrefixFailsWhenItCannotBeMade) {
  file(root() / "blocker");
  // A regular file stands where the state directory should be. No directory can be made beneath it
  // even by root, which a test based on permissions could not promise.
  ScopedEnv env("QUILLORY_DESKTOP_HOME", (root() / "blocker").string());
  auto made = adapter_prefix();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().text.starts_with("adapter prefix: ")) << made.error().text;
  // Without a prefix these two questions have no way to report the error: nothing is inside, and
  // nothing is found.
  EXPECT_FALSE(path_is_under_adapter_prefix(root() / "blocker" / "adapters"));
  EXPECT_EQ(resolve_adapter_binary("codex-acp"), std::nullopt);
}

TEST_F(AdapterPrefix, InstalledExecutableIsFoundOnlyInsideThePrefix) {
  struct Case {
    std::string what;
    std::optional<std::string> manifest;  // package.json of the codex package
    std::vector<std::string> files;       // relative to the prefix
    std::optional<std::string> want;      // relative to the prefix
  };
  const std::string pkg = "node_modules/@agentclientprotocol/codex-acp/";
  // The bin entry of package.json comes first, then the link in .bin, then the .cmd link; a
  // manifest that is broken, lacks our name or points to a missing file falls through to the
  // links. The package directory is three levels below the prefix, so four ".." end in the parent
  // of the prefix. An absolute bin entry replaces the whole path when joined, and is refused as
  // well.
  const Case cases[] = {
      {"manifest bin object",
       R"({"bin":{"codex-acp":"dist/main.js"}})",
       {pkg + "dist/main.js"},
       pkg + "dist/main.js"},
      {"manifest bin string", R"({"bin":"dist/cli.js"})", {pkg + "dist/cli.js"}, pkg + "dist/cli.js"},
      {"manifest first",
       R"({"bin":"dist/cli.js"})",
       {pkg + "dist/cli.js", "node_modules/.bin/codex-acp"},
       pkg + "dist/cli.js"},
      {"object without our name",
       R"({"bin":{"other":"x.js"}})",
       {pkg + "x.js", "node_modules/.bin/codex-acp"},
       "node_modules/.bin/codex-acp"},
      {"manifest file missing",
       R"({"bin":"gone.js"})",
       {"node_modules/.bin/codex-acp"},
       "node_modules/.bin/codex-acp"},
      {"unparsable manifest", "{bin", {"node_modules/.bin/codex-acp"}, "node_modules/.bin/codex-acp"},
      {"cmd link last", std::nullopt, {"node_modules/.bin/codex-acp.cmd"}, "node_modules/.bin/codex-acp.cmd"},
      {"escape through ..", R"({"bin":"../../../../etc/hosts"})", {}, std::nullopt},
      {"absolute elsewhere", R"({"bin":"/etc/hosts"})", {}, std::nullopt},
      {"nothing", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty prefix, or a link left by an earlier case would satisfy the
    // fallback of a later one.
    fs::remove_all(prefix());
    fs::create_directories(codex_dir());
    if (c.manifest) file(codex_dir() / "package.json", *c.manifest);
    for (const auto& f : c.files) file(prefix() / f);
    std::optional<fs::path> want;
    if (c.want) want = prefix() / *c.want;
    EXPECT_EQ(adapter_binary_path(prefix(), codex()), want) << c.what;
  }
}

TEST_F(AdapterPrefix, LinkToAFileOutsideThePrefixIsNotAccepted) {
  auto outside = file(root() / "elsewhere" / "codex-acp");
  fs::create_directories(links());
  // By its text this path lies in the prefix; only following the link shows that the file does
  // not.
  fs::create_symlink(outside, links() / "codex-acp");
  EXPECT_EQ(adapter_binary_path(prefix(), codex()), std::nullopt);
}

TEST_F(AdapterPrefix, OnlyABareExactNameResolves) {
  auto installed = file(links() / "codex-acp");
  file(links() / "claude-agent-acp");
  struct Case {
    std::string command;
    bool found;
  };
  // Blanks around the name are trimmed, but case counts and anything with a slash or backslash is
  // refused, even the full path of the installed file itself.
  for (const auto& [command, found] : {
           Case{"codex-acp", true},
           Case{" codex-acp \t", true},
           Case{"CODEX-ACP", false},
           Case{"codex", false},
           Case{"x/codex-acp", false},
           Case{"x\\codex-acp", false},
           Case{installed.string(), false},
           Case{"..codex-acp", false},
           Case{"", false},
           Case{"   ", false},
           Case{".", false},
       })
    EXPECT_EQ(resolve_adapter_binary(command), found ? std::optional<fs::path>(installed) : std::nullopt)
        << command;
  EXPECT_EQ(resolve_adapter_binary("claude-agent-acp"), links() / "claude-agent-acp");
  EXPECT_EQ(resolve_adapter_binary("claude-code-acp"), std::nullopt);  // no package provides it
}

TEST_F(AdapterPrefix, InsideMeansTheCanonicalFormLiesUnderThePrefix) {
  auto inside = file(codex_dir() / "dist" / "main.js");
  auto outside = file(root() / "elsewhere" / "tool");
  fs::create_symlink(outside, prefix() / "to-outside");
  fs::create_symlink(inside, root() / "to-inside");
  struct Case {
    fs::path path;
    bool want;
  };
  // The path need not exist yet. Any ".." is refused, even where it would lead back inside. A link
  // is judged by its target, so one lying outside but pointing inside is accepted, and "adapters2"
  // fails although its text begins like the prefix.
  for (const auto& [path, want] : {
           Case{prefix(), true},
           Case{inside, true},
           Case{prefix() / "not-yet-there", true},
           Case{prefix() / "node_modules" / ".." / "node_modules", false},
           Case{prefix() / ".." / "adapters" / "x", false},
           Case{prefix() / "to-outside", false},
           Case{root() / "to-inside", true},
           Case{state() / "adapters2", false},
           Case{outside, false},
           Case{"/usr/bin/claude-agent-acp", false},
       })
    EXPECT_EQ(path_is_under_adapter_prefix(path), want) << path;
}

using NpmRegistry = FakeMachine;

// No registry is pinned: the user's own and the global npm settings choose it.
TEST_F(NpmRegistry, AnInstallIsNotToldWhereToDownloadFrom) {
  // The whole list is compared, so an added registry setting would fail here. The entries only
  // switch off npm's funding notes and its audit.
  EXPECT_EQ(npm_install_env(),
            (std::vector<EnvPair>{
                {"npm_config_fund", "false"}, {"NPM_CONFIG_FUND", "false"}, {"npm_config_audit", "false"}}));
}

}  // namespace
}  // namespace quillory::adapter_install
