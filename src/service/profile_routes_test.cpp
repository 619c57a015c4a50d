// The profile routes over a running service, with the stand-in cloud for deletions of published agents.
#include "service/profile_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "cloud/runtimeapi.h"
#include "profiles/agent_profiles.h"
#include "service/actions_profiles.h"
#include "service/service_test_support.h"
#include "testing/fake_cloud.h"

namespace quillory::ipc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view AGENTS_PATH = "/agent-runtime/v1/agents/.*";

class ProfileRoutes : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    work_ = dir_.path() / "work";
    fs::create_directories(work_);
    Hooks hooks;
    hooks.discover_options = [home = home_] {
      discover::Options o;
      o.home = home;
      // No harness is installed; one user agent answers the ACP probe and so is ready.
      o.user_agents = {{.id = "mine", .name = "Mine", .command = "/opt/bin/mine"}};
      o.resolve_command = [](std::string_view name) {
        return name == "/opt/bin/mine" ? std::optional<fs::path>(name) : std::nullopt;
      };
      o.dir_exists = [](std::string_view) { return false; };
      o.probe_acp = true;
      o.entry_probe = [](const discover::Options::Argv&) { return std::expected<void, std::string>(); };
      return o;
    };
    serve(hooks);
  }
  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    ServiceTest::TearDown();
  }

  // A stored profile with this id (the store's own ids are random), in `root`.
  agent_profiles::AgentProfile put_profile(const std::string& id, const std::string& name, bool published,
                                           const fs::path& root, const std::string& harness = "codex") {
    agent_profiles::AgentProfile p;
    p.id = id;
    p.name = name;
    p.harness_id = harness;
    p.avatar_id = "avatar_0" + std::to_string(1 + profiles().size());
    p.workspaces = {{root.string()}};
    p.cloud.published = published;
    if (published) p.cloud.cloud_agent_id = id;
    auto all = profiles();
    all.push_back(p);
    auto guard = agent_profiles::lock_store();
    EXPECT_TRUE(guard);
    EXPECT_TRUE(agent_profiles::save_unlocked(all));
    return p;
  }
  static std::vector<agent_profiles::AgentProfile> profiles() {
    auto all = agent_profiles::list();
    EXPECT_TRUE(all);
    return all.value_or(std::vector<agent_profiles::AgentProfile>{});
  }
  static std::optional<agent_profiles::AgentProfile> profile(std::string_view id) {
    auto found = agent_profiles::get(id);
    EXPECT_TRUE(found);
    return found.value_or(std::nullopt);
  }
  static void set_permission(bool sandbox, bool full) {
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.prefer_os_sandbox = sandbox;
      s.allow_full_user_agent = full;
    }));
  }

  // Signs in to the stand-in cloud and has it know the published agents `ids`, as heartbeats announce them.
  void sign_in(fake_cloud::FakeCloud& cloud, const std::vector<std::string>& ids = {},
               std::chrono::seconds expires_in = std::chrono::hours(2)) {
    auto session = cloud.make_session(cloud.base_url() + "/mcp");
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.base_url = cloud.base_url();
      s.client_id = session.client_id;
      s.access_token = session.access_token;
      s.refresh_token = session.refresh_token;
      s.token_type = "Bearer";
      s.expires_at = datetime::now() + expires_in;
      s.resource = cloud.base_url() + "/mcp";
    }));
    if (ids.empty()) return;
    std::vector<agent_profiles::AgentIdentity> agents;
    for (const auto& id : ids) agents.push_back({.agent_id = id, .name = id, .status = "ready"});
    auto client = runtimeapi::Client::make(cloud.base_url(), session.access_token);
    ASSERT_TRUE(client.heartbeat_body(cloud.add_runtime(), std::nullopt, std::nullopt, agents, false));
    cloud.clear_log();
  }

  fs::path work_;
};

TEST_F(ProfileRoutes, CreateListAndPatch) {
  auto res = send("GET", "/profiles");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"profiles":[]})");

  const std::string valid =
      R"({"name": "Writer", "harness_id": "codex", "workspaces": [{"root": ")" + work_.string() + R"("}]})";
  struct Refused {
    std::string body, type;
  };
  for (const auto& [body, type] : {
           Refused{valid, "text/plain"},
           Refused{valid + " {}", "application/json"},
           Refused{R"({"name": "A", "name": "B", "harness_id": "codex"})", "application/json"},
           Refused{R"({"harness_id": "codex"})", "application/json"},
           Refused{R"({"name": 5, "harness_id": "codex"})", "application/json"},
       }) {
    res = send("POST", "/profiles", body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(res->body, R"({"error":"invalid profile body"})") << body;
  }
  EXPECT_TRUE(profiles().empty());

  // A store refusal is passed on as it is.
  res = send("POST", "/profiles", R"({"name": "X", "harness_id": "vim"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(json_of(res)["error"].get<std::string>().find("vim"), std::string::npos) << res->body;

  // The same name twice is two profiles; the application/<x>+json type counts as JSON.
  res = send("POST", "/profiles", valid, "application/vnd.quillory+json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201) << res->body;
  auto first = json_of(res);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["profile"]["name"], "Writer");
  // Nested objects too are written with sorted keys.
  EXPECT_NE(res->body.find(R"("mcp":{"allow":["quillory"],"mode":"inherit"})"), std::string::npos)
      << res->body;
  res = send("POST", "/profiles", valid);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_NE(json_of(res)["profile"]["id"], first["profile"]["id"]);

  // Only the user agent is ready; its id is compared byte for byte.
  put_profile("m1", "Mine", false, work_, "mine");
  put_profile("m2", "Mine too", false, work_, "Mine");
  res = send("GET", "/profiles");
  ASSERT_TRUE(res);
  auto listed = json_of(res)["profiles"];
  ASSERT_EQ(listed.size(), 4u) << res->body;
  EXPECT_EQ(listed[0]["status"], "not_ready");
  EXPECT_EQ(listed[2]["status"], "ready");
  EXPECT_EQ(listed[3]["status"], "not_ready");
  EXPECT_FALSE(json_of(res).contains("ok"));

  const std::string id = first["profile"]["id"];
  struct Patch {
    std::string path, body, type;
    int status;
    std::string error;  // empty: success
  };
  for (const auto& c : {
           Patch{"/profiles/" + id, R"({"name": "Editor"})", "text/plain", 400, "invalid patch body"},
           Patch{"/profiles/" + id, R"({"name": null, "name": "x"})", "application/json", 400,
                 "invalid patch body"},
           Patch{"/profiles/nope", R"({"name": "Editor"})", "application/json", 404,
                 "unknown agent profile \"nope\""},
           Patch{"/profiles/" + id, R"({"avatar_id": "avatar_99"})", "application/json", 400,
                 "avatar \"avatar_99\" is not available (unknown id or already in use)"},
           Patch{"/profiles/" + id, R"({"name": "Editor"})", "application/json", 200, ""},
       }) {
    res = send("PATCH", c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body << " " << res->body;
    if (c.error.empty()) {
      EXPECT_EQ(json_of(res)["profile"]["name"], "Editor");
    } else {
      EXPECT_EQ(json_of(res)["error"], c.error);
    }
  }
  EXPECT_EQ(profile(id)->name, "Editor");

  // An id that is not UTF-8 is refused before anything else is looked at.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/profiles/%FF"},
           {"DELETE", "/profiles/%FF"},
           {"POST", "/profiles/%FF/publish"},
           {"POST", "/profiles/%FF/unpublish"},
       }) {
    res = send(method, path, "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << method << " " << path;
    EXPECT_EQ(res->body, R"({"error":"invalid path parameter"})") << method << " " << path;
  }
}

TEST_F(ProfileRoutes, DeleteCallsTheCloudOnlyForAgentsItKnows) {
  fake_cloud::FakeCloud cloud;
  ASSERT_TRUE(config::update([&](config::State& s) { s.base_url = cloud.base_url(); }));
  put_profile("local", "Local", false, work_);
  put_profile("pub", "Pub", true, work_);

  // Signed out: a local-only profile goes without a request, a published one stays.
  auto res = send("DELETE", "/profiles/local");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  res = send("DELETE", "/profiles/pub");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json_of(res)["error"],
            "cannot delete a published agent without an authenticated Quillory session");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(profile("pub"));

  res = send("DELETE", "/profiles/nope");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json_of(res)["error"], "unknown agent profile \"nope\"");

  // The id with blanks finds "p1"; the profile found goes, here and in the cloud.
  put_profile("p1", "P1", true, work_);
  sign_in(cloud, {"p1"});
  res = send("DELETE", "/profiles/%20p1%20");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(profile("p1"));
  EXPECT_EQ(cloud.runtime_records().deleted_agents, std::vector<std::string>{"p1"});

  // A cloud that never heard of the agent: already gone there, so it goes here.
  res = send("DELETE", "/profiles/pub");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(cloud.requests("DELETE", "/agent-runtime/v1/agents/pub").size(), 1u);
  EXPECT_FALSE(profile("pub"));

  // Any other refusal keeps the profile; so does a failing cloud.
  put_profile("p2", "P2", false, work_);
  ASSERT_TRUE(agent_profiles::set_published("p2", true));
  ASSERT_TRUE(agent_profiles::set_published("p2", false));  // unpublished, still known to the cloud
  cloud.force_reply("DELETE", std::string(AGENTS_PATH), 500, R"({"error":"boom"})");
  res = send("DELETE", "/profiles/p2");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(json_of(res)["error"], "DELETE /agent-runtime/v1/agents/p2: boom");
  EXPECT_TRUE(profile("p2"));
}

TEST_F(ProfileRoutes, DeleteRefreshesATokenNearExpiry) {
  fake_cloud::FakeCloud cloud;
  put_profile("p1", "P1", true, work_);
  sign_in(cloud, {"p1"}, std::chrono::seconds(10));
  const auto stale = state().access_token;
  cloud.expire_access_tokens();

  auto res = send("DELETE", "/profiles/p1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(cloud.runtime_records().deleted_agents, std::vector<std::string>{"p1"});
  EXPECT_NE(state().access_token, stale);  // the refreshed session is kept
}

TEST_F(ProfileRoutes, PublishAsksForConsentAndARunPermission) {
  put_profile("p1", "Scout", false, work_);
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {R"({"confirm": "true"})", "application/json"},
           {R"({"confirm": null})", "application/json"},
           {R"({"yes": true})", "application/json"},
           {R"({"confirm": true})", "text/plain"},
           {R"({"confirm": true, "confirm": true})", "application/json"},
       }) {
    auto res = send("POST", "/profiles/p1/publish", body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(json_of(res)["error"],
              "consent required: pass {\"confirm\": true} to send this agent's id, name, status, "
              "harness_family, and avatar_id to Quillory")
        << body;
  }

  // Without a run permission the refusal comes first, even for an unknown id.
  for (const auto* path : {"/profiles/p1/publish", "/profiles/nope/publish"}) {
    auto res = send("POST", path, R"({"confirm": true})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(
        json_of(res)["error"],
        platform_words::adapt_fixed(
            "Choose how agents may run on this Mac first: Unattended work needs Restricted or Standard run. "
            "Choose one in Settings → Run permissions, or run `quillory config set "
            "allow_full_user_agent=true`."));
  }
  EXPECT_FALSE(profile("p1")->cloud.published);

  set_permission(false, true);
  auto res = send("POST", "/profiles/p1/publish", R"({"confirm": true, "cloud_agent_id": "other"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto reply = json_of(res);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["profile"]["cloud"]["published"], true);
  EXPECT_EQ(reply["profile"]["cloud"]["cloud_agent_id"], "p1");
  const auto first_at = profile("p1")->cloud.published_at;
  ASSERT_TRUE(first_at);
  res = send("POST", "/profiles/p1/publish", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GT(*profile("p1")->cloud.published_at, *first_at);

  res = send("POST", "/profiles/nope/publish", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"unknown agent profile \"nope\""})");

  // Unpublishing needs no consent and keeps the cloud agent id.
  res = send("POST", "/profiles/p1/unpublish", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_of(res)["profile"]["cloud"],
            (nlohmann::json{{"cloud_agent_id", "p1"}, {"published", false}}));
  res = send("POST", "/profiles/nope/unpublish", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json_of(res)["error"], "unknown agent profile \"nope\"");
}

TEST_F(ProfileRoutes, PublishFailsClosed) {
  put_profile("home", "Home", false, dir_.path());  // holds the state directory
  put_profile("p1", "Scout", false, work_);

  // Restricted run refuses a folder that would open the state directory to the agent; other folders pass.
  execution_policy::set_sandbox_exec_program_for_tests(SANDBOX_EXEC_SHIM);
  set_permission(true, false);
  auto res = send("POST", "/profiles/home/publish", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(
      json_of(res)["error"],
      "Restricted run cannot use these folders: A folder that contains your home directory would re-open "
      "Desktop's own state to the agent. Choose a narrower project folder, or switch to Standard run in "
      "Settings.");
  EXPECT_FALSE(profile("home")->cloud.published);
  auto outcome = actions::set_profile_published("home", true);
  EXPECT_TRUE(outcome.technical.starts_with("os_sandbox refused: workspace root ")) << outcome.technical;
  outcome = actions::set_profile_published("p1", true);
  EXPECT_EQ(outcome, (actions::Outcome{true, "Scout is visible in Quillory",
                                       "Quillory received the name, face, and harness family only.", ""}));

  // A state that cannot be read stops publishing rather than skipping the folder check.
  const fs::path state_json = state_file();
  fs::remove(state_json);
  fs::create_directories(state_json);
  res = send("POST", "/profiles/home/publish", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(json_of(res)["error"].get<std::string>().starts_with(platform_words::adapt_fixed(
      "Could not read this Mac's run permission: Publishing stopped rather than claiming an agent that "
      "cannot run.")))
      << res->body;
  EXPECT_FALSE(profile("home")->cloud.published);
}

TEST_F(ProfileRoutes, AvatarAction) {
  put_profile("a", "Ann", false, work_);
  put_profile("b", "Bob", false, work_);
  const auto taken = profile("a")->avatar_id;
  auto outcome = actions::set_profile_avatar("b", taken);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.headline, "Could not change this agent's face");
  EXPECT_EQ(outcome.technical, "avatar \"" + taken + "\" is not available (unknown id or already in use)");

  outcome = actions::set_profile_avatar("b", "avatar_40");
  EXPECT_EQ(outcome, (actions::Outcome{true, "Bob has a new face", "Using avatar_40.", ""}));
  EXPECT_EQ(profile("b")->avatar_id, "avatar_40");
}

}  // namespace
}  // namespace quillory::ipc
