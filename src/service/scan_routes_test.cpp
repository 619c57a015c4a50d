// The run-permission and harness scan routes over a running service, with harness files under a private
// HOME and the sandbox program pointed at the recording stand-in or at nothing.
#include "service/scan_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/execution_policy.h"
#include "base/platform_words.h"
#include "profiles/agent_profiles.h"
#include "service/run_permission.h"
#include "service/service_test_support.h"

namespace quillory::ipc {
namespace {

namespace fs = std::filesystem;

class ScanRoutes : public service_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    execution_policy::set_sandbox_exec_program_for_tests(dir_.path() / "no-sandbox-exec");
    serve();
  }
  void TearDown() override {
    execution_policy::set_sandbox_exec_program_for_tests(std::nullopt);
    ServiceTest::TearDown();
  }

  std::string permission() {
    auto res = send("GET", "/run-permission");
    EXPECT_TRUE(res);
    if (!res) return "(no reply)";
    EXPECT_EQ(res->status, 200) << res->body;
    return json_of(res)["run_permission"];
  }
  void choose_expecting(const std::string& body, int status, const std::string& reply) {
    auto res = send("POST", "/run-permission", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << body;
    EXPECT_EQ(res->body, reply) << body;
  }
  static void store_profile(const std::string& name, const fs::path& root, bool published) {
    agent_profiles::NewProfile p;
    p.name = name;
    p.harness_id = "codex";
    p.workspaces = {{root.string()}};
    auto made = agent_profiles::create(p);
    ASSERT_TRUE(made) << made.error().text;
    if (published) {
      ASSERT_TRUE(agent_profiles::set_published(made->id, true));
    }
  }
};

TEST_F(ScanRoutes, RunPermissionChoices) {
  auto res = send("GET", "/run-permission");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"run_permission":""})");

  const std::string unknown = R"({"error":"Unknown run permission: expected restricted or standard, got )";
  struct Case {
    std::string body, reply;
  };
  for (const auto& c : {
           Case{"", unknown + R"(\"\""})"},
           Case{R"({"choice": 1})", unknown + R"(\"\""})"},
           Case{R"({"choice": null})", unknown + R"(\"\""})"},
           Case{R"({"choice": "Standard"})", unknown + R"(\"Standard\""})"},
           Case{R"({"choice": " standard"})", unknown + R"(\" standard\""})"},
           Case{R"({"choice": "restricted"})",
                platform_words::adapt_fixed(
                    R"({"error":"Restricted run is not available on this Mac: sandbox-exec not found"})")},
       }) {
    choose_expecting(c.body, 400, c.reply);
  }
  EXPECT_EQ(permission(), "");
  EXPECT_FALSE(fs::exists(state_file()) && (state().allow_full_user_agent || state().prefer_os_sandbox));

  // Standard checks no folder, even one that holds the state directory.
  store_profile("Home", dir_.path(), true);
  choose_expecting(R"({"choice": "standard"})", 200, R"({"ok":true,"run_permission":"standard"})");
  EXPECT_EQ(permission(), "standard");
  EXPECT_TRUE(state().allow_full_user_agent);
  EXPECT_FALSE(state().prefer_os_sandbox);

  // Restricted refuses a published profile's folder over the state directory, and changes nothing.
  execution_policy::set_sandbox_exec_program_for_tests(SANDBOX_EXEC_SHIM);
  res = send("POST", "/run-permission", R"({"choice": "restricted"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(json_of(res)["error"].get<std::string>().starts_with(
      "Home cannot run sandboxed: os_sandbox refused: workspace root "))
      << res->body;
  EXPECT_EQ(permission(), "standard");
  auto outcome = actions::set_run_permission("restricted");
  EXPECT_EQ(outcome.detail,
            "One of its folders contains your home directory, which would re-open Desktop's own state to the "
            "agent. Give it a narrower folder, or stay on Standard run.");

  // The same folder on a profile that is not published does not count.
  auto all = agent_profiles::list();
  ASSERT_TRUE(all);
  ASSERT_TRUE(agent_profiles::set_published(all->front().id, false));
  choose_expecting(R"({"choice": "restricted"})", 200, R"({"ok":true,"run_permission":"restricted"})");
  EXPECT_EQ(permission(), "restricted");
  EXPECT_TRUE(state().prefer_os_sandbox);
  EXPECT_FALSE(state().allow_full_user_agent);
}

TEST_F(ScanRoutes, ConsentFollowsTheRunPermission) {
  struct Case {
    bool sandbox, full;
    std::string value;
    std::optional<std::string> headline;  // none: publishing may go on
  };
  for (const auto& c : {
           Case{false, false, "", platform_words::adapt_fixed("Choose how agents may run on this Mac first")},
           Case{true, false, "restricted", std::nullopt},
           Case{false, true, "standard", std::nullopt},
           Case{true, true, "conflict", platform_words::adapt_fixed("This Mac has both run permissions set")},
       }) {
    ASSERT_TRUE(config::update([&](config::State& s) {
      s.prefer_os_sandbox = c.sandbox;
      s.allow_full_user_agent = c.full;
    }));
    EXPECT_EQ(permission(), c.value);
    auto refused = actions::require_run_consent();
    EXPECT_EQ(refused.has_value(), c.headline.has_value()) << c.value;
    if (refused && c.headline) {
      EXPECT_FALSE(refused->ok);
      EXPECT_EQ(refused->headline, *c.headline);
    }
  }
  // A conflict is resolved by choosing.
  choose_expecting(R"({"choice": "standard"})", 200, R"({"ok":true,"run_permission":"standard"})");
  EXPECT_FALSE(actions::require_run_consent());

  // An unreadable state refuses both the read and publishing.
  fs::remove(state_file());
  fs::create_directories(state_file());
  auto res = send("GET", "/run-permission");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;
  auto refused = actions::require_run_consent();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->headline, platform_words::adapt_fixed("Could not read this Mac's run permission"));
  EXPECT_EQ(refused->technical, json_of(res)["error"]);
}

TEST_F(ScanRoutes, ScansNeedConsentAndAreCached) {
  fs::create_directories(home_ / ".codex");
  std::ofstream(home_ / ".codex" / "config.toml")
      << "model = \"gpt-test\"\nmodel_reasoning_effort = \"high\"\n";

  auto res = send("GET", "/harness/codex/scan");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(json_of(res)["error"],
            "no cached scan for \"codex\"; POST /harness/codex/scan with {\"confirm\": true}");
  res = send("GET", "/harness/a%22b/scan");
  ASSERT_TRUE(res);
  EXPECT_EQ(json_of(res)["error"],
            "no cached scan for \"a\\\"b\"; POST /harness/a\"b/scan with {\"confirm\": true}");

  for (const auto* id : {"codex", "nope"}) {
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
             {"", ""},
             {R"({"yes": true})", "application/json"},
             {R"({"confirm": "true"})", "application/json"},
             {R"({"confirm": true})", "text/plain"},
             {R"({"confirm": true} x)", "application/json"},
         }) {
      res = send("POST", std::string("/harness/") + id + "/scan", body, type);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << id << " " << body;
      EXPECT_EQ(json_of(res)["error"],
                "consent required: pass {\"confirm\": true} to read this harness's local history");
    }
  }
  EXPECT_FALSE(fs::exists(state_ / "harness_scan_cache.json"));

  res = send("POST", "/harness/nope/scan", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"unknown harness \"nope\""})");

  res = send("POST", "/harness/codex/scan", R"({"confirm": true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto fresh = json_of(res);
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_EQ(fresh["ok"], true);
  EXPECT_EQ(fresh["scan"]["harness_id"], "codex");
  EXPECT_EQ(fresh["scan"]["default_model"], "gpt-test");

  res = send("GET", "/harness/codex/scan");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto cached = json_of(res);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["scan"], fresh["scan"]);
}

}  // namespace
}  // namespace quillory::ipc
