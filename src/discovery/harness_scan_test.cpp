/*
 * Runs the harness scans against a throwaway home directory and compares the results, notes
 * included, with what the files laid out there should give. Each test writes its configs and
 * histories with put, often with a modification time from second(n), since the scans choose and
 * order sessions by that time. Small builders produce the JSON lines of a Codex history, and
 * lookup helpers pick roots, tools or one workspace out of a result. Several tests scan, change
 * the home and scan again, so the order of their steps matters.
 */
#include "discovery/harness_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/harness_scan_test_support.h"

namespace quillory::harness_scan {
namespace {

namespace fs = std::filesystem;
using testing_support::ScanHome;

std::string line(const nlohmann::json& j) {
  return j.dump() + "\n";
}
// Without a branch the "git" object is left out altogether, so the line stands for a session that
// names no branch rather than an empty one.
std::string meta(const std::string& cwd, const std::string& branch = "") {
  nlohmann::json payload = {{"cwd", cwd}};
  if (!branch.empty()) payload["git"] = {{"branch", branch}};
  return line({{"type", "session_meta"}, {"payload", payload}});
}
// The "arguments" value is JSON text inside a string, not a nested object, so a reader has to
// parse it a second time to reach the command.
std::string call(const std::string& name, const std::string& cmd = "") {
  nlohmann::json payload = {{"type", "function_call"}, {"name", name}};
  if (!cmd.empty()) payload["arguments"] = nlohmann::json{{"cmd", cmd}}.dump();
  return line({{"type", "response_item"}, {"payload", payload}});
}
// The time in the name is the same for each n, so the age of a rollout in these tests comes from
// the time given to put.
std::string rollout(int n) {
  return "rollout-2025-01-02T10-00-" + std::to_string(n) + ".jsonl";
}
const fs::path DAY = ".codex/sessions/2025/01/02";

std::vector<std::string> roots(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& w : r.workspaces) out.push_back(w.root);
  return out;
}
std::vector<std::string> tool_names(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tools) out.push_back(t.name);
  return out;
}
// The pointer leads into `r` and is null when no workspace has that root; `r` must outlive it and
// stay unchanged.
const WorkspaceObservation* workspace(const ScanResult& r, std::string_view root) {
  for (const auto& w : r.workspaces)
    if (w.root == root) return &w;
  return nullptr;
}

class HarnessScan : public ScanHome {};

TEST_F(HarnessScan, KnowsTheFourHarnessesExactly) {
  // Gemini's settings exist here, yet the result holds nothing but the note: being present does
  // not get them read.
  put(".gemini/settings.json", "{}");
  auto gemini = scan("gemini_cli", options());
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->harness_id, "gemini_cli");
  EXPECT_EQ(gemini->note, "Gemini CLI history layout is not verified yet; configure workspaces manually.");
  EXPECT_TRUE(gemini->workspaces.empty() && gemini->mcp.empty() && gemini->tools.empty() &&
              gemini->models.empty());
  EXPECT_EQ(gemini->sessions_scanned, 0u);

  // Ids match exactly, so a capital or a leading blank makes one unknown. The error quotes the id
  // with its quote and newline escaped, which keeps the message on one line.
  for (auto [id, text] : {std::pair{"Codex", "unknown harness \"Codex\""},
                          {" codex", "unknown harness \" codex\""},
                          {"kiro", "unknown harness \"kiro\""},
                          {"a\"b\n", "unknown harness \"a\\\"b\\n\""}}) {
    auto r = scan(id, options());
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text, text);
  }
}

TEST_F(HarnessScan, HarnessesNotInstalledSayso) {
  // A plain file at .codex counts as not installed, just like the other two harnesses, whose
  // folders are absent.
  put(".codex", "a file, not a directory");
  struct Case {
    std::string_view id, note;
  };
  for (auto [id, note] : {Case{"codex", "Codex is not installed for this user."},
                          Case{"claude_code", "Claude Code is not installed for this user."},
                          Case{"grok_build", "Grok is not installed for this user."}}) {
    auto r = scan(id, options());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->harness_id, id);
    EXPECT_EQ(r->note, note);
  }
}

TEST_F(HarnessScan, CodexConfigGivesDefaultsWorkspacesAndServers) {
  // Near misses surround the entries that count: the bare [projects] header and the relative path
  // give no workspace, the model under [profiles.fast] must not replace the top-level one, and
  // neither docs.env nor the quoted "a.b" is a server.
  put(".codex/config.toml",
      "model = \"gpt-5\"\n"
      "model_reasoning_effort = high\n"
      "[projects]\n"
      "[projects.\"/Users/ann/app\"]\n"
      "trust_level = \"trusted\"\n"
      "[projects.\"relative/app\"]\n"
      "[profiles.fast]\n"
      "model = \"not-default\"\n"
      "[mcp_servers.docs]\n"
      "command = \"docs-server\"\n"
      "[mcp_servers.docs.env]\n"
      "[mcp_servers.\"a.b\"]\n");
  auto r = scan_codex(options());
  EXPECT_EQ(r.default_model, "gpt-5");
  EXPECT_EQ(r.default_effort, "high");
  ASSERT_EQ(r.workspaces.size(), 1u);
  // A workspace known from the config alone has no sessions and no last-seen time.
  EXPECT_EQ(r.workspaces[0], (WorkspaceObservation{"/Users/ann/app", "config", 0, std::nullopt, "", false}));
  ASSERT_EQ(r.mcp.size(), 1u);
  EXPECT_EQ(r.mcp[0],
            (McpObservation{"docs", "config", (home() / ".codex/config.toml").string(), 0, std::nullopt}));
  EXPECT_EQ(r.note, "");

  // Replaces the first config. Single quotes are kept as part of the value, and a key below a
  // section header is no longer a top-level default, so the effort is empty.
  put(".codex/config.toml", "model = 'x'\n[section]\nmodel_reasoning_effort = low\n");
  r = scan_codex(options());
  EXPECT_EQ(r.default_model, "'x'");
  EXPECT_EQ(r.default_effort, "");
}

TEST_F(HarnessScan, CodexModelCacheListsModelsInFileOrder) {
  // The entry without a slug is dropped, while "bare" takes its slug as its display name. Levels
  // without an "effort" are skipped one by one, and a value that is not a list gives no levels.
  put(".codex/models_cache.json", R"({"models": [
        {"slug": "gpt-5", "display_name": "GPT-5", "default_reasoning_level": "medium",
         "supported_reasoning_levels": [{"effort": "low"}, {"nothing": 1}, {"effort": "high"}]},
        {"display_name": "no slug"},
        {"slug": "bare", "supported_reasoning_levels": "not a list"}]})");
  auto r = scan_codex(options());
  EXPECT_EQ(r.models, (std::vector<ModelOption>{{"gpt-5", "GPT-5", {"low", "high"}, "medium"},
                                                {"bare", "bare", {}, ""}}));
}

TEST_F(HarnessScan, CapsCutConfigsAndHistoriesWithTheirNotes) {
  // The cap of 64 cuts the model line after "gpt-": that line is dropped, not read as a shorter name.
  put(".codex/config.toml", "model_reasoning_effort = high\n# " + std::string(16, 'x') +
                                "\nmodel = \"gpt-5-mini\"\n[mcp_servers.docs]\n");
  // The meta line takes 47 bytes and so is whole within the cap of 64; the blanks behind it only
  // make the file large enough to call for the note.
  put(DAY / rollout(1), meta("/w") + std::string(80, ' ') + "\n", second(2));
  put(DAY / rollout(2),
      "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/long" + std::string(240, 'x') + "\"}}\n",
      second(1));
  auto r = scan_codex(options(64));
  EXPECT_EQ(
      r.note,
      "Codex config exceeded the scan byte cap and was truncated. One or more Codex histories exceeded the "
      "scan byte cap and were truncated.");
  EXPECT_EQ(r.default_effort, "high");
  EXPECT_EQ(r.default_model, "");
  // The first two config lines fill 49 bytes, so the cut falls in the model line and the server
  // section lies beyond it.
  EXPECT_TRUE(r.mcp.empty());
  EXPECT_EQ(roots(r),
            (std::vector<std::string>{"/w"}));  // the one-line history four times the cap gives nothing
  EXPECT_EQ(r.sessions_scanned, 1u);

  // A cut inside a character: the note stays, nothing is read.
  put(".codex/config.toml", "model = \"" + std::string(54, 'a') + "\xc3\xa9\"\n");
  r = scan_codex(options(64));
  EXPECT_EQ(r.default_model, "");
  EXPECT_TRUE(r.note.starts_with("Codex config exceeded the scan byte cap and was truncated."));

  // Both useful members end at byte 63, inside the cap, but the outer object is never closed. Cut
  // JSON does not parse, so unlike the TOML above it yields nothing at all.
  put(".claude.json", R"({"mcpServers": {"docs": {}}, "projects": {"/Users/ann/app": {}}, "pad": ")" +
                          std::string(100, 'p') + "\"}");
  auto claude = scan_claude_code(options(64));
  EXPECT_EQ(claude.note, "Claude Code config exceeded the scan byte cap and was truncated.");
  EXPECT_TRUE(claude.mcp.empty() && claude.workspaces.empty());
}

TEST_F(HarnessScan, CodexReadsTheNewestRolloutsOnly) {
  // With 250 rollouts and the default session limit, the 200 newest remain: /w249 down to /w50.
  for (int i = 0; i < 250; ++i) put(DAY / rollout(i), meta("/w" + std::to_string(i)), second(i));
  // This rollout and the linked ones are given times newer than the other 250, so they would head
  // the list if depth or links did not rule them out.
  put(".codex/sessions/1/2/3/4/5/6/7/rollout-deep.jsonl", meta("/deep"), second(1000));
  put("elsewhere/rollout-linked.jsonl", meta("/linked"), second(1000));
  put("elsewhere/dir/rollout-in-dir.jsonl", meta("/linked-dir"), second(1000));
  fs::create_symlink(home() / "elsewhere/rollout-linked.jsonl", home() / DAY / "rollout-link.jsonl");
  // A linked folder is tested as well as a linked file, since following either would lead the scan
  // outside the sessions folder.
  fs::create_symlink(home() / "elsewhere/dir", home() / DAY / "linked");
  auto r = scan_codex(options());
  EXPECT_EQ(r.sessions_scanned, 200u);
  EXPECT_EQ(r.workspaces.size(), 200u);
  EXPECT_EQ(r.workspaces.front().root, "/w249");
  EXPECT_EQ(r.workspaces.back().root, "/w50");
  for (auto root : {"/deep", "/linked", "/linked-dir", "/w49"})
    EXPECT_EQ(workspace(r, root), nullptr) << root;
}

TEST_F(HarnessScan, CodexSessionsCountPerCwdWithTheOldestNamedBranch) {
  put(DAY / rollout(1), meta("/Users/ann/app", "main"), second(20));
  // This is the older of the two app histories, so its "dev" wins over "main". Its second meta
  // line is the same root once trimmed, and it neither counts another session nor changes the
  // branch.
  put(DAY / rollout(2), meta("/Users/ann/app", "dev") + meta(" /Users/ann/app ", "other"), second(10));
  // A history without a working directory still gives its tools, but is not counted as a session.
  // The shell command counts as npm because the leading cd is passed over.
  put(DAY / rollout(3), call("shell", "cd repo && npm test") + call("mcp__github__create_issue"), second(30));
  // Blank and relative directories are refused, so /b is the one that counts as the session. The
  // root from turn_context is recorded without a session, and the number 5 beside it is ignored.
  put(DAY / rollout(4),
      meta("   ") + meta("relative") +
          line({{"type", "turn_context"}, {"payload", {{"workspace_roots", {"/t", 5}}}}}) + meta("/b") +
          "{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"/\xff\"}}\n" + meta("/never"),
      second(5));
  auto r = scan_codex(options());
  // Four files but three sessions: rollout 3 names no directory.
  EXPECT_EQ(r.sessions_scanned, 3u);
  const auto* app = workspace(r, "/Users/ann/app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->sessions, 2u);
  EXPECT_EQ(app->branch, "dev");
  EXPECT_EQ(app->last_seen, second(20));
  EXPECT_EQ(workspace(r, "/b")->sessions, 1u);
  EXPECT_EQ(workspace(r, "/t")->sessions, 0u);
  EXPECT_EQ(workspace(r, "/never"), nullptr);  // after a line that is not UTF-8
  EXPECT_EQ(roots(r).size(), 3u);
  EXPECT_EQ(tool_names(r), (std::vector<std::string>{"npm", "shell"}));
  ASSERT_EQ(r.mcp.size(), 1u);
  EXPECT_EQ(r.mcp[0], (McpObservation{"github", "session", "", 1, second(30)}));
}

TEST_F(HarnessScan, SessionNotesDependOnTheLayout) {
  fs::create_directories(home() / ".codex/sessions");
  fs::create_directories(home() / ".claude/projects");
  // Grok needs a workspace folder to show that "app", which does not decode to an absolute path,
  // still counts as an unexpected layout.
  fs::create_directories(home() / ".grok/sessions/app");
  EXPECT_EQ(scan_codex(options()).note, "No Codex sessions found in the expected layout.");
  EXPECT_EQ(scan_claude_code(options()).note, "No Claude Code sessions found in the expected layout.");
  EXPECT_EQ(scan_grok(options()).note, "No Grok sessions found in the expected layout.");
  // Starts over with the harness folders alone. Now Codex and Claude Code stay silent about the
  // absent histories, while Grok has a note of its own for it.
  fs::remove_all(home());
  fs::create_directories(home() / ".codex");
  fs::create_directories(home() / ".claude");
  fs::create_directories(home() / ".grok");
  EXPECT_EQ(scan_codex(options()).note, "");
  EXPECT_EQ(scan_claude_code(options()).note, "");
  EXPECT_EQ(scan_grok(options()).note, "No Grok sessions directory found.");
}

TEST_F(HarnessScan, ClaudeConfigAloneIsRead) {
  // The repeated "docs" key must give one server. A project counts as a workspace even when its
  // value is not an object, and the 3 among the enabled servers is skipped. No .claude folder
  // exists, so the config file by itself is enough for Claude Code to count as installed.
  put(".claude.json", R"({"mcpServers": {"docs": {"env": {"T": "x"}}, "docs": {}},
      "projects": {"/Users/ann/app": {"mcpServers": {"local": {}}, "enabledMcpjsonServers": ["shared", 3]},
                   "/Users/ann/other": "not an object"}})");
  auto r = scan_claude_code(options());
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(roots(r), (std::vector<std::string>{"/Users/ann/app", "/Users/ann/other"}));
  std::vector<std::string> servers;
  // Joining name and path shows that servers declared inside a project carry the path of the same
  // config file as the global ones.
  for (const auto& m : r.mcp) servers.push_back(m.name + "@" + m.config_path);
  const std::string config = (home() / ".claude.json").string();
  EXPECT_EQ(servers, (std::vector<std::string>{"docs@" + config, "local@" + config, "shared@" + config}));
}

TEST_F(HarnessScan, ClaudeHistoriesGiveCwdBranchToolsOrTheFolderSlug) {
  const fs::path project = ".claude/projects/-Users-ann-app";
  // A blank directory is as good as none, so the folder name stands in: -Users-ann-app is read as
  // /Users/ann/app.
  put(project / "no-cwd.jsonl", line({{"type", "user"}, {"cwd", "   "}}), second(1));
  // The first values that are not empty win: /Users/ann/real and "feature" are kept over the empty
  // ones before and the later ones after. Only tool_use blocks count, so the name on the text
  // block is not a tool.
  put(project / "tools.jsonl",
      line({{"cwd", ""}, {"gitBranch", ""}}) + line({{"cwd", "/Users/ann/real"}, {"gitBranch", "feature"}}) +
          line({{"cwd", "/Users/ann/later"}, {"gitBranch", "later"}}) +
          line({{"message",
                 {{"content",
                   {{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "cd repo && npm test"}}}},
                    {{"type", "tool_use"}, {"name", "mcp__docs__search"}},
                    {{"type", "text"}, {"name", "NotATool"}}}}}}}),
      second(2));
  // This folder name has no leading dash, and the history names no directory, so no workspace can
  // come from either.
  put(".claude/projects/not-a-slug/x.jsonl", "{}\n", second(3));
  put(".claude/projects/-Users-ann-app/.jsonl", meta("/hidden"), second(4));
  auto r = scan_claude_code(options());
  EXPECT_EQ(r.sessions_scanned, 1u);
  const auto* slug = workspace(r, "/Users/ann/app");
  ASSERT_NE(slug, nullptr);
  EXPECT_EQ(slug->source, "path_slug");
  // A root guessed from the folder name is listed but gets no session; the single one scanned
  // belongs to /Users/ann/real.
  EXPECT_EQ(slug->sessions, 0u);
  const auto* real = workspace(r, "/Users/ann/real");
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->sessions, 1u);
  EXPECT_EQ(real->branch, "feature");
  EXPECT_EQ(roots(r).size(), 2u);
  EXPECT_EQ(tool_names(r), (std::vector<std::string>{"Bash", "npm"}));
  EXPECT_EQ(r.mcp.size(), 1u);
}

TEST_F(HarnessScan, GrokCountsSessionFoldersOfDecodedAbsoluteRoots) {
  put(".grok/config.toml", "[models]\ndefault = \"grok-4\"\n[mcp_servers.docs]\n");
  put(".grok/models_cache.json", R"({"models": {"b": {"info": {"name": "Model B"}}, "a": {}}})");
  // A plain file beside the session folders must not be counted as a session.
  put(".grok/sessions/%2FUsers%2Fann%2Fapp/not-a-session", "");
  for (auto [dir, t] :
       {std::pair{"%2FUsers%2Fann%2Fapp/s1", 10}, {"%2FUsers%2Fann%2Fapp/s2", 20}, {"%2Fa%zz%2/s1", 5}}) {
    fs::create_directories(home() / ".grok/sessions" / dir);
    // The time is set on the session folder itself, which is what the scan sorts by; it has to
    // follow the creation of that folder.
    touch(home() / ".grok/sessions" / dir, second(t));
  }
  // Three workspaces to be left out although each holds an s1: a relative name, one whose escape
  // decodes to a zero byte, and a link to a folder elsewhere.
  fs::create_directories(home() / ".grok/sessions/app/s1");
  fs::create_directories(home() / ".grok/sessions/%2Fnul%00x/s1");
  fs::create_directories(home() / "elsewhere/s1");
  fs::create_symlink(home() / "elsewhere", home() / ".grok/sessions/%2Flinked");
  auto r = scan_grok(options());
  EXPECT_EQ(r.default_model, "grok-4");
  // The cache lists "b" first, but the result is sorted by id; "a" has no info and is named after
  // its id.
  EXPECT_EQ(r.models, (std::vector<ModelOption>{{"a", "a", {}, ""}, {"b", "Model B", {}, ""}}));
  // The app folder comes first because its newest session, at 20, beats the one at 5. The broken
  // escapes in the other name stay as they are.
  EXPECT_EQ(roots(r), (std::vector<std::string>{"/Users/ann/app", "/a%zz%2"}));
  EXPECT_EQ(workspace(r, "/Users/ann/app")->sessions, 2u);
  EXPECT_EQ(r.sessions_scanned, 3u);
  ASSERT_EQ(r.mcp.size(), 1u);
  EXPECT_EQ(r.note, "");
}

TEST_F(HarnessScan, SecretsNeverReachTheResult) {
  const std::vector<std::string> planted = {"tok-config-env", "tok-claude-env", "tok-claude-header",
                                            "tok-arg",        "tok-assign",     "tok-denied-rollout",
                                            "tok-auth",       "tok-fifo"};
  put(".codex/config.toml",
      "model = \"gpt-5\"\n[mcp_servers.x]\ncommand = \"x --key tok-config-env\"\n[mcp_servers.x.env]\n"
      "API_KEY = \"tok-config-env\"\n");
  put(".codex/auth.json", "{\"token\": \"tok-auth\"}");
  // A secret can sit in an argument or in an assignment before the program, so both forms of
  // command are tried.
  put(DAY / rollout(1),
      meta("/w") + call("shell", "curl -H 'Authorization: Bearer tok-arg' https://x") +
          call("shell", "TOKEN=tok-assign ./deploy.sh"),
      second(1));
  // The content is a valid history and the newest one, so its directory or tool name would show up
  // if a rollout with this file name were read.
  put(DAY / "rollout-token.jsonl", meta("/tok-denied-rollout") + call("tok-denied-rollout"), second(2));
  put(".claude.json", R"({"mcpServers": {"remote": {"env": {"K": "tok-claude-env"},
      "headers": {"Authorization": "Bearer tok-claude-header"}}}})");
  // Searching the whole serialized result catches a secret in whichever field it might end up.
  auto codex = json::to_pretty(to_json(scan_codex(options())));
  auto claude = json::to_pretty(to_json(scan_claude_code(options())));
  for (const auto& secret : planted) {
    EXPECT_EQ(codex.find(secret), std::string::npos) << secret;
    EXPECT_EQ(claude.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(codex.find("deploy.sh"), std::string::npos);  // the head of an assignment's command stays
}

TEST_F(HarnessScan, HazardsEndTheScanWithNothingReadFromThem) {
  fs::create_directories(home() / ".codex");
  fs::create_directories(home() / ".grok");
  // Opening a pipe that has no writer normally blocks, so a scan that opened these like ordinary
  // files would hang here instead of failing.
  ASSERT_EQ(::mkfifo((home() / ".codex/config.toml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((home() / ".codex/models_cache.json").c_str(), 0600), 0);
  // The text is a valid Grok config on purpose: if the link to auth.json were followed, "tok-auth"
  // would become the default model.
  put(".grok/auth.json", "[models]\ndefault = \"tok-auth\"\n");
  fs::create_symlink(home() / ".grok/auth.json", home() / ".grok/config.toml");
  put(DAY / rollout(1), meta("  ") + call("Read"), second(1));

  auto codex = scan_codex(options());
  EXPECT_EQ(codex.default_model, "");
  EXPECT_TRUE(codex.models.empty());
  EXPECT_TRUE(codex.workspaces.empty());
  EXPECT_EQ(codex.sessions_scanned, 0u);
  EXPECT_EQ(tool_names(codex), (std::vector<std::string>{"Read"}));
  EXPECT_EQ(scan_grok(options()).default_model, "");

  // A linked config is fine when what it points at may be read.
  put("dotfiles/grok.toml", "[models]\ndefault = \"grok-4\"\n");
  // The old link has to go first, because create_symlink fails when the name is taken.
  fs::remove(home() / ".grok/config.toml");
  fs::create_symlink(home() / "dotfiles/grok.toml", home() / ".grok/config.toml");
  EXPECT_EQ(scan_grok(options()).default_model, "grok-4");
}

TEST_F(HarnessScan, UnreadableFilesAndFoldersAreLeftOutForAnOrdinaryUser) {
  put(".codex/config.toml", "model = \"gpt-5\"\n");
  put(DAY / rollout(1), meta("/readable"), second(1));
  put(DAY / rollout(2), meta("/closed-file"), second(2));
  put(".codex/sessions/closed/rollout-3.jsonl", meta("/closed-dir"), second(3));
  const uid_t nobody = testing_support::nobody_uid();
  // The child runs as this user and must own the tree to reach it, so that the modes cleared below
  // are what shuts it out. lchown changes a link itself, not its target.
  for (const auto& e : fs::recursive_directory_iterator(root()))
    ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(root().c_str(), nobody, nobody), 0);
  ::chmod((home() / ".codex/config.toml").c_str(), 0);
  ::chmod((home() / DAY / rollout(2)).c_str(), 0);
  ::chmod((home() / ".codex/sessions/closed").c_str(), 0);
  const auto o = options();
  // The child can pass back only text, so the result is flattened to model, session count and
  // roots. "|1|/readable" means no default model, one session and its root: the closed config,
  // file and folder add nothing.
  EXPECT_EQ(testing_support::run_as(nobody,
                                    [&] {
                                      auto r = scan_codex(o);
                                      std::string found =
                                          r.default_model + "|" + std::to_string(r.sessions_scanned);
                                      for (const auto& w : r.workspaces) found += "|" + w.root;
                                      return found;
                                    }),
            "|1|/readable");
}

TEST_F(HarnessScan, ScanAndCacheStoresWhatItReturns) {
  fs::create_directories(home() / ".grok/sessions/%2Fw/s1");
  // The stored copy must equal the returned result as a whole; an unknown harness fails and leaves
  // nothing in the cache.
  auto r = scan_and_cache("grok_build", options());
  ASSERT_TRUE(r) << r.error().text;
  auto stored = cache_get("grok_build");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *r);
  EXPECT_FALSE(scan_and_cache("kiro", options()));
  EXPECT_FALSE(cache_get("kiro"));
}

}  // namespace
}  // namespace quillory::harness_scan
