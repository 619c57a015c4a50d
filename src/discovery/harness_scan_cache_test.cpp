#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/test_support.h"
#include "discovery/harness_scan.h"
#include "discovery/harness_scan_test_support.h"

namespace quillory::harness_scan {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using testing_support::scan_time;
using testing_support::ScanHome;

ScanResult result(std::string id) {
  ScanResult r = ScanResult::empty(std::move(id), "");
  r.scanned_at = scan_time("2025-01-02T03:04:05Z");
  return r;
}

std::vector<std::string> members(const fs::path& file) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(read_file(file));
  for (const auto& [key, _] : doc.items()) out.push_back(key);
  return out;
}

class ScanCache : public ScanHome {
 protected:
  fs::path cache() const { return state() / "harness_scan_cache.json"; }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state()))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(ScanCache, StoresOneMemberPerHarnessInPrivateFiles) {
  EXPECT_FALSE(cache_get("codex"));
  EXPECT_FALSE(fs::exists(state()));
  ASSERT_TRUE(cache_put(result("codex")));
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(cache()), 0600u);
  EXPECT_EQ(members(cache()), (std::vector<std::string>{"codex"}));
  EXPECT_TRUE(read_file(cache()).ends_with("}\n"));

  auto claude = result("claude_code");
  claude.note = "first";
  ASSERT_TRUE(cache_put(claude));
  claude.note = "second";
  ASSERT_TRUE(cache_put(claude));
  EXPECT_EQ(members(cache()), (std::vector<std::string>{"claude_code", "codex"}));
  EXPECT_EQ(cache_get("codex"), result("codex"));
  EXPECT_EQ(cache_get("claude_code")->note, "second");
  for (auto missing : {"Codex", " codex", "codex "}) EXPECT_FALSE(cache_get(missing)) << missing;
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ScanCache, AnythingUnreadableReadsAsEmptyAndIsReplacedByTheNextStore) {
  const std::string good = R"("codex": {"harness_id": "codex", "scanned_at": "2025-01-02T03:04:05Z"})";
  for (
      const std::string& content : {
          std::string("{") + good + ",",
          std::string("[{") + good + "}]",
          std::string("{") + good + "} x",
          std::string("{") + good + R"(, "grok_build": {"harness_id": "grok_build"}})",
          std::string("{") + good +
              R"(, "x": {"harness_id": "x", "scanned_at": "2025-01-02T03:04:05Z", "note": 1}})",
          std::string("{") + good +
              R"(, "x": {"harness_id": "x", "scanned_at": "2025-01-02T03:04:05Z", "sessions_scanned": -1}})",
          std::string("{") + good +
              R"(, "x": {"harness_id": "x", "harness_id": "x", "scanned_at": "2025-01-02T03:04:05Z"}})",
          std::string("{") + good +
              R"(, "x": {"harness_id": "x", "scanned_at": "2025-01-02T03:04:05Z", "workspaces": [{"root": "/a"}]}})",
          std::string("{") + good +
              ", \"x\": {\"harness_id\": \"\xff\", \"scanned_at\": \"2025-01-02T03:04:05Z\"}}",
      }) {
    fs::create_directories(state());
    std::ofstream(cache(), std::ios::trunc) << content;
    EXPECT_FALSE(cache_get("codex")) << content;
    ASSERT_TRUE(cache_put(result("gemini_cli")));
    EXPECT_EQ(members(cache()), (std::vector<std::string>{"gemini_cli"})) << content;
  }
}

TEST_F(ScanCache, ReadsRecordsByTheirRulesAndWritesThemBackInOneForm) {
  fs::create_directories(state());
  std::ofstream(cache()) << R"({
    "codex": {"scanned_at": "2025-01-02T03:04:05+02:00", "harness_id": "codex", "unknown": [1, 2],
              "workspaces": [{"root": "/a", "source": "config", "last_seen": null}],
              "mcp": [{"name": "docs", "source": "session"}],
              "tools": [{"name": "npm", "count": 3}],
              "models": [{"id": "m"}]},
    "kiro": {"harness_id": "not kiro", "scanned_at": "2025-01-02T03:04:05.001Z"},
    "codex": {"harness_id": "codex", "scanned_at": "2025-01-02T03:04:05+02:00", "note": "later",
              "workspaces": [{"root": "/a", "source": "config", "last_seen": null}],
              "mcp": [{"name": "docs", "source": "session", "last_seen": "2025-01-02T03:04:05.000001Z"}],
              "models": [{"id": "m"}]}
  })";
  auto codex = cache_get("codex");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->note, "later");
  EXPECT_TRUE(codex->tools.empty());
  EXPECT_EQ(cache_get("kiro")->harness_id, "not kiro");
  ASSERT_TRUE(cache_put(result("gemini_cli")));
  const auto file = nlohmann::json::parse(read_file(cache()));
  EXPECT_EQ(file["codex"], nlohmann::json::parse(R"({
      "harness_id": "codex", "workspaces": [{"root": "/a", "source": "config", "sessions": 0, "exists": false}],
      "mcp": [{"name": "docs", "source": "session", "calls": 0, "last_seen": "2025-01-02T03:04:05.000001Z"}],
      "tools": [], "models": [{"id": "m"}], "sessions_scanned": 0, "note": "later",
      "scanned_at": "2025-01-02T01:04:05Z"})"));
  EXPECT_EQ(file["kiro"]["scanned_at"], "2025-01-02T03:04:05.001Z");
  EXPECT_EQ(file["gemini_cli"].size(), 7u);  // no note, no default model or effort
}

TEST_F(ScanCache, KeysComeInTheirFixedOrder) {
  ScanResult r = result("codex");
  r.workspaces = {{"/a", "session", 2, scan_time("2025-01-02T03:04:05Z"), "main", true}};
  r.mcp = {{"docs", "config", "/c.toml", 1, scan_time("2025-01-02T03:04:05Z")}};
  r.tools = {{"npm", 1}};
  r.models = {{"m", "M", {"low"}, "low"}};
  r.default_model = "m";
  r.default_effort = "low";
  r.note = "n";
  auto keys = [](const nlohmann::ordered_json& j) {
    std::string out;
    for (const auto& [k, _] : j.items()) out += k + " ";
    return out;
  };
  const auto j = to_json(r);
  EXPECT_EQ(keys(j),
            "harness_id workspaces mcp tools models default_model default_effort sessions_scanned note "
            "scanned_at ");
  EXPECT_EQ(keys(j["workspaces"][0]), "root source sessions last_seen branch exists ");
  EXPECT_EQ(keys(j["mcp"][0]), "name source config_path calls last_seen ");
  EXPECT_EQ(keys(j["tools"][0]), "name count ");
  EXPECT_EQ(keys(j["models"][0]), "id label efforts default_effort ");
  auto back = json::decode<ScanResult>(json::to_pretty(j));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, r);
}

TEST_F(ScanCache, AFailedStoreKeepsTheOldFileAndLeavesNoTempFile) {
  ASSERT_TRUE(cache_put(result("codex")));
  const std::string before = read_file(cache());
  // A store that cannot rename over the cache: the name is taken by a directory that is not empty.
  fs::rename(cache(), state() / "kept");
  fs::create_directories(cache() / "inside");
  auto stored = cache_put(result("grok_build"));
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().text.find("harness_scan_cache.json"), std::string::npos) << stored.error().text;
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(read_file(state() / "kept"), before);
}

TEST_F(ScanCache, AStoreIntoAStateDirectoryItMayNotWriteFails) {
  ASSERT_TRUE(cache_put(result("codex")));
  ::chmod(state().c_str(), 0755);
  ::chmod(cache().c_str(), 0644);
  ::chmod(root().c_str(), 0755);
  const std::string before = read_file(cache());
  EXPECT_EQ(testing_support::run_as(testing_support::nobody_uid(),
                                    [] {
                                      if (!cache_get("codex"))
                                        return std::string("cannot read a readable cache");
                                      return cache_put(result("grok_build")) ? std::string("stored")
                                                                             : std::string();
                                    }),
            "");
  EXPECT_EQ(read_file(cache()), before);
}

TEST_F(ScanCache, WithoutAHomeNothingIsStored) {
  EXPECT_EQ(testing_support::run_as(54321,
                                    [] {
                                      ::unsetenv("HOME");
                                      ::unsetenv("QUILLORY_DESKTOP_HOME");
                                      auto stored = cache_put(result("codex"));
                                      if (stored) return std::string("stored");
                                      auto options = Options::for_home();
                                      if (options) return std::string("options");
                                      return stored.error().text + "|" + options.error().text;
                                    }),
            "no home directory|no home directory");
}

TEST_F(ScanCache, ProcessesStoringAtOnceLoseNoHarness) {
  // Every store is of an id stored only once, so a store lost to another process's stays lost.
  std::vector<pid_t> children;
  for (const char* writer : {"a", "b"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 20; ++i) ok = cache_put(result(writer + std::to_string(i))).has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(members(cache()).size(), 40u);
}

}  // namespace
}  // namespace quillory::harness_scan
