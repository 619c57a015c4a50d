#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/datetime.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_test_support.h"

namespace quillory::harness_scan {
namespace {

using namespace std::chrono_literals;

using testing_support::no_text;
using testing_support::scan_time;

std::string fmt_tool(int i) {
  return (i < 10 ? "t0" : "t") + std::to_string(i);
}

TEST(IsDenied, KeepsCredentialsHistoriesAndVcsDirectoriesClosed) {
  struct Case {
    std::string_view path;
    bool denied;
  };
  for (auto [path, denied] : {
           Case{"/home/ann/.codex/auth.json", true},
           Case{"/home/ann/.codex/history.jsonl", true},
           Case{"/home/ann/.claude/.credentials.json", true},
           Case{"/x/ID_RSA.KEY", true},
           Case{"/x/yarn.lock", true},
           Case{"/x/tokens.jsonl", true},
           Case{"/x/monkey.jsonl", true},  // "key" inside a longer word
           Case{"/x/.Env", true},
           Case{"/x/server.PEM", true},
           Case{"/x/my-password-list.txt", true},
           Case{"/x/rollout-token.jsonl", true},
           Case{"/repo/.git/logs/rollout-1.jsonl", true},
           Case{"/repo/node_modules/a/rollout-1.jsonl", true},
           Case{"/", true},
           Case{"/x/..", true},
           Case{"/x/\xff.jsonl", true},
           Case{"/home/ann/.codex/config.toml", false},
           Case{"/home/ann/.claude.json", false},
           Case{"/home/ann/.codex/models_cache.json", false},
           Case{"/home/ann/.codex/sessions/2025/01/02/rollout-2025-01-02T10-00-00-abc.jsonl", false},
           Case{"/home/ann/secrets/rollout-1.jsonl",
                false},  // directories count only as .git or node_modules
           Case{"/repo/.GIT/rollout-1.jsonl", false},
       })
    EXPECT_EQ(is_denied(path), denied) << path;
}

TEST(CommandHead, KeepsOnlyTheProgramName) {
  struct Case {
    std::string_view line;
    std::optional<std::string> head;
  };
  for (const auto& [line, head] : {
           Case{"cd repo && npm test", "npm"}, Case{"FOO=1 sudo -E /usr/bin/git status", "git"},
           Case{"(make all)", "make"}, Case{"env -i nohup node x.js | tee log", "node"},
           Case{"echo hello", no_text()}, Case{"export A=1", no_text()}, Case{"cd /tmp", no_text()},
           Case{"for f in *; do make; done", no_text()}, Case{"", no_text()}, Case{";;", no_text()},
           Case{"TOKEN=abc123 curl -H 'Authorization: Bearer xyz' https://h", "curl"},
           Case{"\"$HOME/bin/tool\" --flag", "tool"}, Case{"/usr/local/bin/ --x", "bin"}, Case{"..", ".."},
           Case{"echo a\nls -la", "ls"},
           Case{"\u3000python3\u00a0x.py", "python3"},  // Unicode blanks separate words too
       })
    EXPECT_EQ(command_head(line), head) << line;
}

TEST(McpServerFromTool, NamesTheServerOfMcpToolsOnly) {
  struct Case {
    std::string_view tool;
    std::optional<std::string> server;
  };
  for (const auto& [tool, server] : {
           Case{"mcp__github__create_issue", "github"},
           Case{"mcp__docs", "docs"},
           Case{"mcp____x", no_text()},
           Case{"mcp_docs", no_text()},
           Case{"MCP__docs", no_text()},
           Case{"mcp__", no_text()},
       })
    EXPECT_EQ(mcp_server_from_tool(tool), server) << tool;
}

TEST(Agg, MergesWorkspacesByTrimmedRootAndOnlyUpgradesToSession) {
  Agg agg;
  agg.workspace("/a/b", "config", std::nullopt);
  agg.workspace("  /a/b\t", "session", std::nullopt);
  agg.workspace("/a/b", "config", std::nullopt);
  agg.workspace("/c", "path_slug", std::nullopt);
  agg.workspace("/c", "config", std::nullopt);
  for (auto ignored : {"", "   ", "relative/dir"}) agg.workspace(ignored, "session", std::nullopt);
  agg.workspace(std::string("/a\0b", 4), "session", std::nullopt);
  agg.workspace("/" + std::string(MAX_ROOT_BYTES, 'r'), "session", std::nullopt);
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  ASSERT_EQ(r.workspaces.size(), 2u);
  EXPECT_EQ(r.workspaces[0].root, "/a/b");
  EXPECT_EQ(r.workspaces[0].source, "session");
  EXPECT_EQ(r.workspaces[1].root, "/c");
  EXPECT_EQ(r.workspaces[1].source, "path_slug");
}

TEST(Agg, KeepsTheLatestTimeAndSortsByTimeSessionsAndRoot) {
  Agg agg;
  agg.workspace("/b", "session", scan_time("2025-01-02T10:00:00Z"));
  agg.workspace("/b", "session", scan_time("2025-01-02T09:00:00Z"));
  agg.workspace("/b", "session", std::nullopt);
  agg.workspace("/untimed", "config", std::nullopt);
  agg.workspace("/a/b", "session", scan_time("2025-01-01T00:00:00Z"));
  agg.workspace("/a", "session", scan_time("2025-01-01T00:00:00Z"));
  agg.workspace("/c", "session", scan_time("2025-01-01T00:00:00Z"));
  agg.count_session("/c", "");
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  std::vector<std::string> roots;
  for (const auto& w : r.workspaces) roots.push_back(w.root);
  EXPECT_EQ(roots, (std::vector<std::string>{"/b", "/c", "/a", "/a/b", "/untimed"}));
  EXPECT_EQ(r.workspaces[0].last_seen, scan_time("2025-01-02T10:00:00Z"));
  EXPECT_FALSE(r.workspaces[4].last_seen);
}

TEST(Agg, TestsExistenceOnceWhenARootIsFirstSeen) {
  Agg agg;
  agg.workspace("/", "config", std::nullopt);
  agg.workspace("/no/such/dir/here", "config", std::nullopt);
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  ASSERT_EQ(r.workspaces.size(), 2u);
  EXPECT_TRUE(r.workspaces[0].exists);
  EXPECT_FALSE(r.workspaces[1].exists);
}

TEST(Agg, FindsWithoutCreatingAndCountsSessionsWithTheLastBranch) {
  Agg agg;
  EXPECT_EQ(agg.find_workspace("/a"), nullptr);
  agg.count_session("/a", "main");  // nothing to count in
  agg.workspace("/a", "session", std::nullopt);
  agg.count_session(" /a ", "main");
  agg.count_session("/a", "");
  agg.count_session("/a", "dev");
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  ASSERT_EQ(r.workspaces.size(), 1u);
  EXPECT_EQ(r.workspaces[0].sessions, 3u);
  EXPECT_EQ(r.workspaces[0].branch, "dev");
}

TEST(Agg, McpServersKeepTheirFirstSourceAndConfigPath) {
  Agg agg;
  agg.mcp_config("docs", "/one/config.toml");
  agg.mcp_config(" docs ", "/two/config.toml");
  for (int i = 0; i < 3; ++i)
    agg.mcp_call("docs", scan_time("2025-01-0" + std::to_string(i + 1) + "T00:00:00Z"));
  agg.mcp_call("github", std::nullopt);
  agg.mcp_config("github", "/one/config.toml");
  agg.mcp_call(std::string(MAX_SERVER_NAME_BYTES + 1, 's'), std::nullopt);
  agg.mcp_config("  ", "/one/config.toml");
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  ASSERT_EQ(r.mcp.size(), 2u);
  EXPECT_EQ(r.mcp[0],
            (McpObservation{"docs", "config", "/one/config.toml", 3, scan_time("2025-01-03T00:00:00Z")}));
  EXPECT_EQ(r.mcp[1], (McpObservation{"github", "session", "/one/config.toml", 1, std::nullopt}));
}

TEST(Agg, CountsToolsUpToTheNameLimitAndKeepsTheMostUsed) {
  Agg agg;
  agg.tool(std::string(MAX_TOOL_NAME_BYTES, 'a'));
  agg.tool(std::string(MAX_TOOL_NAME_BYTES + 1, 'b'));
  agg.tool("  Bash ");
  agg.tool("Bash");
  agg.tool("");
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  EXPECT_EQ(r.tools, (std::vector<ToolObservation>{{"Bash", 2}, {std::string(64, 'a'), 1}}));

  Agg many;
  for (int i = 0; i < 30; ++i) many.tool(fmt_tool(i));
  many.tool("t29");  // the most used comes first, whatever its name
  auto cut = std::move(many).finish("codex", {}, "", "", "");
  ASSERT_EQ(cut.tools.size(), MAX_TOOLS_KEPT);
  EXPECT_EQ(cut.tools[0], (ToolObservation{"t29", 2}));
  EXPECT_EQ(cut.tools[1].name, "t00");
  EXPECT_EQ(cut.tools.back().name, "t22");
}

TEST(Agg, TablesTakeNoNewKeyWhenFullButKeepCountingOldOnes) {
  Agg agg;
  for (std::size_t i = 0; i < MAX_TABLE_KEYS + 5; ++i) {
    agg.tool("t" + std::to_string(i));
    agg.mcp_call("s" + std::to_string(i), std::nullopt);
    agg.workspace("/w" + std::to_string(i), "session", std::nullopt);
  }
  agg.tool("t0");
  agg.mcp_call("s0", std::nullopt);
  EXPECT_EQ(agg.find_workspace("/w" + std::to_string(MAX_TABLE_KEYS)), nullptr);
  auto r = std::move(agg).finish("codex", {}, "", "", "");
  EXPECT_EQ(r.workspaces.size(), MAX_TABLE_KEYS);
  EXPECT_EQ(r.mcp.size(), MAX_TABLE_KEYS);
  EXPECT_EQ(r.mcp[0], (McpObservation{"s0", "session", "", 2, std::nullopt}));
  EXPECT_EQ(r.tools[0], (ToolObservation{"t0", 2}));
}

TEST(Agg, FinishPassesTheRestThroughAndStampsTheTime) {
  Agg agg;
  agg.sessions_scanned = 4;
  const auto before = datetime::now();
  auto r = std::move(agg).finish("grok_build", {{"m", "M", {}, ""}}, "m", "high", "a note");
  EXPECT_EQ(r.harness_id, "grok_build");
  EXPECT_EQ(r.models.size(), 1u);
  EXPECT_EQ(r.default_model, "m");
  EXPECT_EQ(r.default_effort, "high");
  EXPECT_EQ(r.note, "a note");
  EXPECT_EQ(r.sessions_scanned, 4u);
  EXPECT_GE(r.scanned_at, before);
}

TEST(AppendNote, JoinsWithOneBlankAndNeverRepeats) {
  std::string notes;
  append_note(notes, "First.");
  append_note(notes, "Second.");
  append_note(notes, "First.");
  EXPECT_EQ(notes, "First. Second.");
}

}  // namespace
}  // namespace quillory::harness_scan
