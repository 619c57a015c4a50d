// The state directory, the state file's format, and what the reader checks and repairs.
#include "state/config.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/datetime.h"
#include "base/test_support.h"
#include "state/config_test_support.h"

namespace quillory::config {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using test_support::ScopedEnv;
using ::testing::ElementsAre;

using StateFileTest = testing_support::StateHomeTest;

std::string at(datetime::Time t) {
  return datetime::format_rfc3339(t);
}

TEST(StateDir, TakesQuilloryDesktopHomeAsGivenAndJoinsRelativeValuesToTheCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    const char* value;
    std::filesystem::path want;
  };
  // A blank value is unset, as for the token store's service name, which must name the same directory.
  for (const auto& [value, want] :
       {Case{"/abs/dir", "/abs/dir"}, Case{"rel", cwd / "rel"}, Case{"  spaced  ", cwd / "  spaced  "},
        Case{"", "/home/someone/.quillory-desktop"}, Case{" \t\n", "/home/someone/.quillory-desktop"}}) {
    ScopedEnv env("QUILLORY_DESKTOP_HOME", value);
    auto d = dir();
    ASSERT_TRUE(d.has_value()) << value;
    EXPECT_EQ(*d, want) << "'" << value << "'";
    EXPECT_EQ(path().value(), want / "state.json");
  }
}

TEST(StateDir, FallsBackToTheHomeDirectory) {
  ScopedEnv env("QUILLORY_DESKTOP_HOME", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(dir().value(), "/home/someone/.quillory-desktop");
  ScopedEnv bad("QUILLORY_DESKTOP_HOME", "\xff\xfe");  // not UTF-8: as if unset
  EXPECT_EQ(dir().value(), "/home/someone/.quillory-desktop");
}

TEST(ConfigError, Texts) {
  EXPECT_EQ(ConfigError::io("disk full").text(), "io: disk full");
  EXPECT_EQ(ConfigError::json("missing field `x` at line 1 column 2").text(),
            "json: missing field `x` at line 1 column 2");
  EXPECT_EQ(ConfigError::secret("secret not found").text(), "secret: secret not found");
  EXPECT_EQ(ConfigError::message("no home directory").text(), "no home directory");
}

TEST_F(StateFileTest, NoFileReadsAsTheDefaultsAndCreatesOnlyTheLock) {
  auto s = load();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->base_url, default_base_url());
  EXPECT_FALSE(s->discovery_enabled);
  EXPECT_FALSE(s->updated_at.has_value());
  // The read is locked, and the lock lives in its own empty file.
  EXPECT_EQ(names_in(home_), std::set<std::string>{"state.json.lock"});
  EXPECT_EQ(test_support::read_file(home_ / "state.json.lock"), "");

  // Not even the state directory itself is made.
  ScopedEnv missing("QUILLORY_DESKTOP_HOME", (root_ / "not-yet").c_str());
  ASSERT_TRUE(load().has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ / "not-yet"));
}

TEST_F(StateFileTest, ANoOpUpdateOfAnEmptyObjectWritesTheMinimalFile) {
  write_state("{}");
  ::chmod(home_.c_str(), 0755);
  const auto before = datetime::now();
  auto s = update([](State&) {});
  const auto after = datetime::now();
  ASSERT_TRUE(s.has_value()) << s.error().text();

  const std::string text = read_state();
  auto written = nlohmann::json::parse(text);
  auto stamp = datetime::parse_rfc3339(written["updated_at"].get<std::string>());
  ASSERT_TRUE(stamp.has_value());
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);
  EXPECT_EQ(text, fmt::format(R"({{
  "base_url": "{}",
  "updated_at": "{}",
  "discovery_enabled": false,
  "allow_full_user_agent": false,
  "prefer_os_sandbox": false,
  "require_mcp_attestation": false
}}
)",
                              default_base_url(), written["updated_at"].get<std::string>()));
  EXPECT_THAT(written["updated_at"].get<std::string>(), ::testing::EndsWith("Z"));
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(home_), 0700u);
  EXPECT_EQ(names_in(home_), (std::set<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(StateFileTest, TheFirstWriteCreatesAPrivateDirectory) {
  const auto fresh = root_ / "a" / "b";
  ScopedEnv env("QUILLORY_DESKTOP_HOME", fresh.c_str());
  ASSERT_TRUE(update([](State& s) { s.discovery_enabled = true; }).has_value());
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "state.json"), 0600u);
  EXPECT_EQ(names_in(fresh), (std::set<std::string>{"state.json", "state.json.lock"}));
}

TEST_F(StateFileTest, AFileOthersCanReadIsRefusedAndLeftAlone) {
  const std::string text = R"({"discovery_enabled": true})";
  struct Case {
    mode_t mode;
    bool readable;
  };
  for (auto [mode, readable] :
       {Case{0644, false}, Case{0640, false}, Case{0604, false}, Case{0600, true}, Case{0400, true}}) {
    write_state(text, mode);
    auto s = load();
    if (readable) {
      ASSERT_TRUE(s.has_value()) << std::oct << mode << ": " << s.error().text();
      EXPECT_TRUE(s->discovery_enabled);
      continue;
    }
    const std::string want =
        fmt::format("state file {} is group/world accessible (mode {:o}); fix permissions or delete it",
                    state_file().string(), mode);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ConfigError::Kind::Message);
    EXPECT_EQ(s.error().text(), want);
    auto changed = update([](State& st) { st.prefer_os_sandbox = true; });
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text(), want);
    EXPECT_EQ(read_state(), text);
    EXPECT_EQ(mode_of(state_file()), mode);
  }
}

TEST_F(StateFileTest, RefusalsShowTheStateDirectoryOnOneLine) {
  const auto odd = root_ / "two\nlines";
  std::filesystem::create_directory(odd);
  ScopedEnv env("QUILLORY_DESKTOP_HOME", odd.c_str());
  write_file(odd / "state.json", "{}", 0644);
  auto s = load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "state file " + root_.string() +
                                  "/two\\nlines/state.json is group/world accessible (mode 644); fix "
                                  "permissions or delete it");
  write_file(odd / "state.json", "\xff", 0600);
  s = load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "io: cannot read " + root_.string() +
                                  "/two\\nlines/state.json: stream did not contain valid UTF-8");
}

// The base URL rule is applied where an address is used (sign-in, runtime API, document tools): a stored
// address it refuses is read as it is, so that config set, login, logout and status can still mend it.
TEST_F(StateFileTest, AStoredBaseUrlIsReadAsItIsEvenWhenRefused) {
  struct Case {
    std::string stored;
    std::string want;
  };
  for (const auto& [stored, want] :
       {Case{"", default_base_url()}, Case{"https://cloud.example", "https://cloud.example"},
        Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        Case{"http://localhost:9", "http://localhost:9"},
        Case{"http://cloud.example", "http://cloud.example"},
        Case{"ftp://cloud.example", "ftp://cloud.example"}}) {
    write_state(fmt::format(R"({{"base_url": "{}"}})", stored));
    auto s = load_json_unlocked();
    ASSERT_TRUE(s.has_value()) << stored << ": " << s.error().text();
    EXPECT_EQ(s->base_url, want);
  }
}

TEST_F(StateFileTest, MalformedFilesAreUnreadableAndNeverRewritten) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"base_url": "https://a.example", "base_url": "https://b.example"})", "duplicate field `base_url`"},
      {R"({"discovery_enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"agents_user": [{"id": "mine", "name": "Mine"}]})", "missing field `command`"},
      {R"({"agents_cache": [{"id": "codex", "name": "Codex", "status": "ready"}, {"id": "x"}]})",
       "missing field `name`"},
      {R"({"expires_at": "tomorrow"})", "expected an RFC 3339 formatted date and time string"},
      {R"({} trailing)", "trailing"},
      {"{\"client_id\": \"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    write_state(c.text);
    auto s = update([](State& st) { st.discovery_enabled = true; });
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_THAT(s.error().text(), ::testing::HasSubstr(c.want)) << c.text;
    EXPECT_EQ(read_state(), c.text);
  }
  write_state(R"({"discovery_enabled": "yes"})");
  EXPECT_EQ(load_json_unlocked().error().kind, ConfigError::Kind::Json);
  EXPECT_THAT(load_json_unlocked().error().text(),
              ::testing::MatchesRegex("json: .* at line 1 column [0-9]+"));
}

TEST_F(StateFileTest, EveryFieldSurvivesAWriteAndAReadInTheDocumentedOrder) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(datetime::now());
  State s;
  s.base_url = "https://cloud.example";
  s.client_id = "client-12345";
  s.access_token = "plain-access";
  s.refresh_token = "plain-refresh";
  s.token_type = "Bearer";
  s.expires_at = now + hours(1);
  s.resource = "https://cloud.example/mcp";
  s.runtime_id = "rt:1.2-3_4";
  s.discovery_enabled = true;
  s.open_at_login = false;
  s.auto_update_checks = true;
  s.pending_update = updater::PendingUpdate{"1.2.3", "https://n", "https://u", "abc", std::nullopt};
  s.last_update_check_at = now - hours(2);
  s.agents_cache = {AgentCacheEntry{"codex", "Codex", "ready", "", "/usr/bin/codex", "", false, "available",
                                    "native", "", ""}};
  s.agents_cache_at = now - hours(3);
  s.agents_overrides["codex"] =
      discover::AgentOverride{true, "/opt/codex", std::vector<std::string>{"--acp"}};
  s.agents_overrides["gemini_cli"] = discover::AgentOverride{};
  s.agents_user = {discover::UserAgentSpec{"mine", "Mine", "/opt/mine", {}, true, false, "run mine login"}};
  s.worker_heartbeat_at = now - seconds(5);
  s.task_active = true;
  s.default_workspace_roots = {root_.string()};
  s.allow_full_user_agent = true;
  s.prefer_os_sandbox = true;
  s.require_mcp_attestation = true;
  ASSERT_TRUE(save_json_unlocked(s).has_value());
  EXPECT_EQ(s.updated_at, std::nullopt);  // the caller's record is left as it was
  EXPECT_EQ(s.access_token, "plain-access");

  const std::string text = read_state();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("plain-")));
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("base_url", "client_id", "token_type", "expires_at", "resource", "runtime_id",
                                "updated_at", "discovery_enabled", "open_at_login", "auto_update_checks",
                                "pending_update", "last_update_check_at", "agents_cache", "agents_cache_at",
                                "agents_overrides", "agents_user", "worker_heartbeat_at", "task_active",
                                "default_workspace_roots", "allow_full_user_agent", "prefer_os_sandbox",
                                "require_mcp_attestation"));
  EXPECT_EQ(parsed["agents_cache"][0].dump(),
            R"({"id":"codex","name":"Codex","status":"ready","path":"/usr/bin/codex","enabled":false,)"
            R"("availability":"available","acp_kind":"native"})");
  EXPECT_EQ(parsed["agents_overrides"].dump(),
            R"({"codex":{"enabled":true,"command":"/opt/codex","acp_args":["--acp"]},"gemini_cli":{}})");
  EXPECT_THAT(text, ::testing::HasSubstr("\n  \"agents_cache\": [\n    {\n      \"id\": \"codex\",\n"));

  auto back = load_json_unlocked();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(back->access_token.empty());
  EXPECT_TRUE(back->refresh_token.empty());
  EXPECT_TRUE(back->updated_at.has_value());
  State want = s;
  want.access_token.clear();
  want.refresh_token.clear();
  want.updated_at = back->updated_at;
  EXPECT_EQ(to_json(*back), to_json(want));
  EXPECT_EQ(back->agents_overrides, want.agents_overrides);
  EXPECT_EQ(back->agents_user, want.agents_user);
  EXPECT_EQ(back->agents_cache, want.agents_cache);
  EXPECT_EQ(back->expires_at, want.expires_at);
}

TEST_F(StateFileTest, DefaultsFillMissingKeysAndNullMeansUnset) {
  write_state(R"({"open_at_login": null, "expires_at": null, "pending_update": null,
                  "agents_cache": [{"id": "a", "name": "A", "status": "busy"}],
                  "updated_at": "2024-05-01T12:00:00+02:00", "unknown_key": [1, 2]})");
  auto s = load_json_unlocked();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->open_at_login, std::nullopt);
  EXPECT_EQ(s->expires_at, std::nullopt);
  EXPECT_EQ(s->pending_update, std::nullopt);
  EXPECT_TRUE(s->agents_cache.at(0).enabled);
  EXPECT_EQ(at(*s->updated_at), "2024-05-01T10:00:00Z");

  // The unknown key is read past, and gone after the next write.
  ASSERT_TRUE(update([](State&) {}).has_value());
  EXPECT_THAT(read_state(), ::testing::Not(::testing::HasSubstr("unknown_key")));
}

TEST_F(StateFileTest, FalseTaskActiveIsLeftOutButFalseFlagsAreWritten) {
  State s;
  s.task_active = false;
  ASSERT_TRUE(save_json_unlocked(s).has_value());
  const std::string text = read_state();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("task_active")));
  EXPECT_THAT(text, ::testing::HasSubstr("\"discovery_enabled\": false"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("access_token")));
}

TEST_F(StateFileTest, NonAsciiTextIsWrittenAsUtf8) {
  ASSERT_TRUE(update([](State& s) {
                (void)s.upsert_user_agent(
                    discover::UserAgentSpec{"mine", "Agent für Ü", "/opt/x", {}, true, true, ""});
              }).has_value());
  EXPECT_THAT(read_state(), ::testing::HasSubstr("\"name\": \"Agent für Ü\""));
}

// ---- repairs ----

struct Repair {
  std::string name;
  std::string fields;       // JSON members added to the file
  std::string want_stderr;  // exactly what the reader prints
  std::function<void(const State&)> check;
};

TEST_F(StateFileTest, TheReaderRepairsWhatCannotBeRight) {
  const auto now = datetime::now();
  const std::string id129(129, 'a');
  const std::string letters128(128, 'c');
  const Repair repairs[] = {
      {"runtime id with a slash", R"("runtime_id": "abc/def")",
       "config: clearing invalid runtime_id \"(id)\"\n", [](const State& s) { EXPECT_EQ(s.runtime_id, ""); }},
      {"runtime id of 129 characters", fmt::format(R"("runtime_id": "{}")", id129),
       "config: clearing invalid runtime_id \"aaaaaaaa…\"\n",
       [](const State& s) { EXPECT_EQ(s.runtime_id, ""); }},
      {"valid runtime id with spaces", R"("runtime_id": " rt-1:a.b ")", "",
       [](const State& s) { EXPECT_EQ(s.runtime_id, " rt-1:a.b "); }},
      {"client id of 3 characters", R"("client_id": "abc")", "config: clearing invalid client_id\n",
       [](const State& s) { EXPECT_EQ(s.client_id, ""); }},
      {"client id of 128 letters", fmt::format(R"("client_id": "{}")", letters128), "",
       [&](const State& s) { EXPECT_EQ(s.client_id, letters128); }},
      {"client id of 129 characters", fmt::format(R"("client_id": "{}")", id129),
       "config: clearing invalid client_id\n", [](const State& s) { EXPECT_EQ(s.client_id, ""); }},
      {"client id with a dot", R"("client_id": "client.12345")", "config: clearing invalid client_id\n",
       [](const State& s) { EXPECT_EQ(s.client_id, ""); }},
      {"updated_at two days ahead", fmt::format(R"("updated_at": "{}")", at(now + hours(48))), "",
       [](const State& s) { EXPECT_EQ(s.updated_at, std::nullopt); }},
      {"updated_at 23 hours ahead", fmt::format(R"("updated_at": "{}")", at(now + hours(23))), "",
       [](const State& s) { EXPECT_TRUE(s.updated_at.has_value()); }},
      {"times two days ahead",
       fmt::format(R"("agents_cache_at": "{0}", "last_update_check_at": "{0}")", at(now + hours(48))), "",
       [](const State& s) {
         EXPECT_EQ(s.agents_cache_at, std::nullopt);
         EXPECT_EQ(s.last_update_check_at, std::nullopt);
       }},
      {"expiry 401 days ahead", fmt::format(R"("expires_at": "{}")", at(now + hours(24 * 401))), "",
       [](const State& s) { EXPECT_EQ(s.expires_at, std::nullopt); }},
      {"expiry 399 days ahead", fmt::format(R"("expires_at": "{}")", at(now + hours(24 * 399))), "",
       [](const State& s) { EXPECT_TRUE(s.expires_at.has_value()); }},
      {"task active, heartbeat 46 s old",
       fmt::format(R"("task_active": true, "worker_heartbeat_at": "{}")", at(now - seconds(46))), "",
       [](const State& s) { EXPECT_FALSE(s.task_active); }},
      {"task active, heartbeat 30 s old",
       fmt::format(R"("task_active": true, "worker_heartbeat_at": "{}")", at(now - seconds(30))), "",
       [](const State& s) { EXPECT_TRUE(s.task_active); }},
      {"task active, no heartbeat", R"("task_active": true)", "",
       [](const State& s) { EXPECT_FALSE(s.task_active); }},
      {"task active, heartbeat two days ahead",
       fmt::format(R"("task_active": true, "worker_heartbeat_at": "{}")", at(now + hours(48))), "",
       [](const State& s) {
         EXPECT_FALSE(s.task_active);
         EXPECT_EQ(s.worker_heartbeat_at, std::nullopt);
       }},
      {"task active, heartbeat an hour ahead",
       fmt::format(R"("task_active": true, "worker_heartbeat_at": "{}")", at(now + hours(1))), "",
       [](const State& s) { EXPECT_TRUE(s.task_active); }},
  };
  for (const auto& r : repairs) {
    SCOPED_TRACE(r.name);
    write_state("{" + r.fields + "}");
    ::testing::internal::CaptureStderr();
    auto s = load();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.want_stderr);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    r.check(*s);
    EXPECT_EQ(read_state(), "{" + r.fields + "}");  // load keeps its repairs in memory
  }
}

TEST_F(StateFileTest, RepairsReachTheFileWithTheNextWrite) {
  write_state(R"({"client_id": "abc", "runtime_id": "x/y"})");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(update([](State&) {}).has_value());
  ::testing::internal::GetCapturedStderr();
  const std::string text = read_state();
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("client_id")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("runtime_id")));
}

TEST_F(StateFileTest, WorkspaceRootsThatAreMissingForNowAreKeptButNotUsed) {
  const auto existing = root_ / "project";
  const auto absent = root_ / "unmounted";
  const auto regular = root_ / "file";
  std::filesystem::create_directory(existing);
  write_file(regular, "x");
  write_state(nlohmann::json{
      {"default_workspace_roots", {existing.string(), "relative/dir", absent.string(), regular.string()}}}
                  .dump());

  auto s = load();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_THAT(s->usable_workspace_roots(), ElementsAre(existing.string()));
  // A relative entry can never become valid and is dropped; the others wait for their directory.
  EXPECT_THAT(s->default_workspace_roots, ElementsAre(existing.string(), absent.string(), regular.string()));

  ASSERT_TRUE(update([](State& st) { st.discovery_enabled = true; }).has_value());
  auto stored = nlohmann::json::parse(read_state())["default_workspace_roots"];
  EXPECT_EQ(stored, (nlohmann::json{existing.string(), absent.string(), regular.string()}));

  std::filesystem::create_directory(absent);  // the disk is back
  EXPECT_THAT(load()->usable_workspace_roots(), ElementsAre(existing.string(), absent.string()));

  // Setting the roots replaces them, missing ones included.
  ASSERT_TRUE(update([&](State& st) { st.default_workspace_roots = {absent.string()}; }).has_value());
  EXPECT_THAT(load()->default_workspace_roots, ElementsAre(absent.string()));
}

}  // namespace
}  // namespace quillory::config

namespace quillory::config {
namespace {

TEST(Repairs, SurviveAClosedStandardError) {
  // A daemon may run with fd 2 closed; reporting a repair must not throw out of the reader.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(2);
    State s;
    s.runtime_id = "bad/id";
    s.client_id = "abc";
    try {
      sanitize_state_invariants(s, datetime::now());
    } catch (...) {
      std::_Exit(1);
    }
    std::_Exit(s.runtime_id.empty() && s.client_id.empty() ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace quillory::config
