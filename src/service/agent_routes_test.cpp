// The agent and discovery routes over a running service, with probes that see no installed agent software
// unless a test puts some on PATH.
#include "service/agent_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "service/service_test_support.h"

namespace quillory::ipc {
namespace {

namespace fs = std::filesystem;

class AgentRoutes : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Hooks hooks = service_test::hooks_finding_nothing(home_);
    serve(hooks);
  }
};

struct Exchange {
  std::string method, path, body;
  int status;
  std::string reply;  // exact body
};

void expect_exchanges(AgentRoutes& t, const std::vector<Exchange>& cases,
                      const std::function<httplib::Result(const Exchange&)>& send) {
  for (const auto& c : cases) {
    auto res = send(c);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(res->body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
  (void)t;
}

TEST_F(AgentRoutes, PatchConsentValidationAndClear) {
  ASSERT_TRUE(config::update([](config::State& s) {
    ASSERT_FALSE(
        s.set_agent_override("codex", {.command = "/opt/codex", .acp_args = std::vector<std::string>{"a"}}));
  }));
  const auto before = state().agents_overrides;
  expect_exchanges(
      *this,
      {
          {"PATCH", "/agents/codex", R"({"command": "x;y", "confirm": true})", 400,
           R"({"error":"command must not contain shell metacharacters"})"},
          {"PATCH", "/agents/codex", R"({"command": "/bin/x"})", 400,
           R"j({"error":"consent required: pass {\"confirm\": true} to set command or acp_args (controls local process spawn)"})j"},
          {"PATCH", "/agents/codex", R"({"acp_args": ["b"], "confirm": false})", 400,
           R"j({"error":"consent required: pass {\"confirm\": true} to set command or acp_args (controls local process spawn)"})j"},
          {"PATCH", "/agents/mine", R"({"command": "/bin/x", "yes": true})", 400,
           R"({"error":"unknown built-in agent id \"mine\""})"},
          {"PATCH", "/agents/mine", R"({"command": "a;b", "yes": true})", 400,
           R"({"error":"command must not contain shell metacharacters"})"},
      },
      [&](const Exchange& c) { return send(c.method, c.path, c.body); });
  EXPECT_EQ(state().agents_overrides, before);

  // Only `enabled` needs no consent and keeps the stored command and arguments.
  auto res = send("PATCH", "/agents/codex", R"({"enabled": false})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"id":"codex","ok":true})");
  auto stored = state().agents_overrides.at("codex");
  EXPECT_EQ(stored.enabled, false);
  EXPECT_EQ(stored.command, "/opt/codex");
  EXPECT_EQ(stored.acp_args, std::vector<std::string>{"a"});
  auto probed = json_of(send("POST", "/agents/codex/probe", "", ""));
  EXPECT_EQ(probed["agent"]["availability"], "disabled") << probed.dump();

  // Empty values remove the command and the arguments.
  res = send("PATCH", "/agents/codex", R"({"command": "", "acp_args": [], "confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  stored = state().agents_overrides.at("codex");
  EXPECT_FALSE(stored.command);
  EXPECT_FALSE(stored.acp_args);
  EXPECT_EQ(stored.enabled, false);

  res = send("PATCH", "/agents/codex", R"({"clear_override": true, "command": "x"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"cleared":true,"id":"codex","ok":true})");
  EXPECT_FALSE(state().agents_overrides.contains("codex"));

  res = send("PATCH", "/agents/gemini_cli", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(state().agents_overrides.at("gemini_cli"), discover::AgentOverride{});
}

TEST_F(AgentRoutes, StrictBodiesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string path, body, type;
    int status;
    std::string starts;
  };
  for (const auto& c : std::vector<Case>{
           {"/agents/codex", R"({"enabled": false})", "text/plain", 415,
            "Expected request with `Content-Type: application/json`"},
           {"/agents/codex", R"({"enabled": false} x)", "application/json", 400,
            "Failed to parse the request body as JSON: "},
           {"/agents/codex", R"({"enabled": false, "enabled": true})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: "},
           {"/agents/codex", R"({"enabled": null, "confirm": null})", "application/json", 422,
            "Failed to deserialize the JSON body into the target type: "},
           {"/agents/codex", R"({"command": 5, "confirm": true})", "application/vnd.x+json", 422,
            "Failed to deserialize the JSON body into the target type: "},
       }) {
    auto res = send("PATCH", c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_TRUE(res->body.starts_with(c.starts)) << c.body << " -> " << res->body;
  }
  EXPECT_TRUE(state().agents_overrides.empty());

  auto res = send("POST", "/agents/user", R"({"id": "a", "command": "/bin/a", "confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_NE(res->body.find("missing field `name`"), std::string::npos) << res->body;

  res = send("DELETE", "/agents/%FF");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"invalid path parameter"})");
}

TEST_F(AgentRoutes, UserAgentsAddReplaceAndDelete) {
  auto res = send("POST", "/agents/user", R"({"id": "mine", "name": "Mine", "command": "/bin/mine"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body,
            R"({"error":"consent required: pass {\"confirm\": true} to register a user agent command"})");
  EXPECT_TRUE(state().agents_user.empty());

  res = send("POST", "/agents/user", R"({"id": "codex", "name": "C", "command": "/bin/c", "confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"error":"id \"codex\" collides with a built-in harness; use an override instead"})");

  for (const char* body :
       {R"({"id": "mine", "name": "One", "command": "/bin/one", "confirm": true})",
        R"({"id": "other", "name": "Other", "command": "/bin/other", "yes": true})",
        R"({"id": "mine", "name": "Two", "command": "/bin/two", "yes": true, "enabled": false})"}) {
    res = send("POST", "/agents/user", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_EQ(json_of(res)["agent"]["name"], "Two");
  EXPECT_EQ(res->body.find("auth_hint"), std::string::npos);
  auto users = state().agents_user;
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id, "mine");
  EXPECT_EQ(users[0].name, "Two");
  EXPECT_FALSE(users[0].enabled);
  EXPECT_TRUE(users[1].enabled);

  // PATCH and DELETE on the fixed path reach an agent that carries its name.
  expect_exchanges(*this,
                   {
                       {"DELETE", "/agents/mine", "", 200, R"({"id":"mine","ok":true,"removed":true})"},
                       {"DELETE", "/agents/mine", "", 404, R"({"error":"agent \"mine\" not found"})"},
                       {"DELETE", "/agents/nope", "", 404, R"({"error":"agent \"nope\" not found"})"},
                       {"DELETE", "/agents/user", "", 404, R"({"error":"agent \"user\" not found"})"},
                       {"DELETE", "/agents/gemini_cli", "", 200,
                        R"({"built_in":true,"cleared_override":false,"ok":true})"},
                   },
                   [&](const Exchange& c) { return send(c.method, c.path); });
  ASSERT_EQ(state().agents_user.size(), 1u);

  ASSERT_TRUE(config::update(
      [](config::State& s) { ASSERT_FALSE(s.set_agent_override("codex", {.enabled = false})); }));
  res = send("DELETE", "/agents/codex");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"built_in":true,"cleared_override":true,"ok":true})");
  EXPECT_TRUE(state().agents_overrides.empty());
}

TEST_F(AgentRoutes, DiscoveryListingAndProbe) {
  auto res = send("POST", "/discovery", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"enabled bool required"})");

  res = send("POST", "/discovery", R"({"enabled": false})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"discovery_enabled":false})");
  EXPECT_FALSE(state().agents_cache_at);

  res = send("POST", "/discover-once", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json_of(res)["agents"].size(), 4u);
  auto cached = state();
  EXPECT_FALSE(cached.discovery_enabled);
  EXPECT_EQ(cached.agents_cache.size(), 4u);
  ASSERT_TRUE(cached.agents_cache_at);

  res = send("POST", "/agents/x/probe", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"error":"unknown agent \"x\""})");
  EXPECT_EQ(state().agents_cache_at, cached.agents_cache_at);

  res = send("POST", "/discovery", R"({"enabled": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"discovery_enabled":true})");
  EXPECT_TRUE(state().discovery_enabled);
  EXPECT_GT(*state().agents_cache_at, *cached.agents_cache_at);

  res = send("GET", "/agents");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.starts_with(R"({"actions":)")) << res->body;
  auto listed = json_of(res);
  EXPECT_EQ(listed["worker_supported"], nlohmann::json({"grok_build", "claude_code", "codex", "gemini_cli"}));
  EXPECT_TRUE(listed.contains("agents") && listed.contains("toolchain"));
  // Nested records come with sorted keys too.
  const std::string agent = listed["agents"][0].dump();
  EXPECT_LT(agent.find("\"availability\""), agent.find("\"id\"")) << agent;

  res = send("GET", "/agents/doctor");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json_of(res)["doctor"].is_object());
}

TEST_F(AgentRoutes, InstallAdapterConsentRefusalAndFailedNpm) {
  for (const auto& [id, manual] : std::vector<std::pair<std::string, bool>>{
           {"gemini_cli", false}, {"codex", true}, {"claude_code", true}}) {
    auto res = send("POST", "/agents/" + id + "/install-adapter", "", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    auto reply = json_of(res);
    EXPECT_EQ(reply["error"],
              "consent required: pass {\"confirm\": true} to install the pinned ACP adapter into "
              "~/.quillory-desktop/adapters");
    EXPECT_EQ(reply["manual_instructions"].get<std::string>().empty(), !manual) << id;
  }
  // A body that is not JSON, or not the record, is no consent rather than an error.
  auto res = send("POST", "/agents/codex/install-adapter", R"({"confirm": "yes"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_FALSE(state().agents_cache_at);

  res = send("POST", "/agents/gemini_cli/install-adapter", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  auto reply = json_of(res);
  EXPECT_EQ(reply["error"], "harness \"gemini_cli\" does not use an npm ACP adapter (native or unsupported)");
  EXPECT_EQ(reply["manual_instructions"], "");
  EXPECT_EQ(reply["agents"].size(), 4u);
  EXPECT_TRUE(state().agents_cache_at);

  // npm that exits with an error.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "node") << "#!/bin/sh\necho v22.1.0\n";
  ::chmod((bin / "node").c_str(), 0755);
  fs::copy_file(FAKE_NPM, bin / "npm");
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  env_.set("FAKE_NPM_MODE", "fail");
  env_.set("FAKE_NPM_REGISTRY", "http://127.0.0.1:9/npm/");
  res = send("POST", "/agents/codex/install-adapter", R"({"yes": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502) << res->body;
  reply = json_of(res);
  EXPECT_EQ(reply["result"]["ok"], false);
  EXPECT_EQ(reply["agents"].size(), 4u);
}

}  // namespace
}  // namespace quillory::ipc
