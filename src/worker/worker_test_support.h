// Scaffolding for the tests of whole runs: a private world (state directory, HOME, one workspace), the
// in-process fake cloud with a registered runtime and a signed-in client, and the scripted agent on PATH
// as the `gemini` harness. Profiles are written to the store directly, so that tests can hold ones the
// store's own checks would clean up ("Writer", " read_only ").
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/policy_test_support.h"
#include "profiles/agent_profiles.h"
#include "state/config.h"
#include "state/secret.h"
#include "testing/fake_cloud.h"
#include "worker/doc_sessions.h"
#include "worker/worker_run.h"

namespace quillory::worker::testing_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class RunWorld : public testing_support::PolicyWorldTest {
 protected:
  void SetUp() override {
    PolicyWorldTest::SetUp();
    // One memory store for the whole test, so a stored sign-in is there for the next read.
    secret::TOKEN_STORE.put(secret::default_store());
    doc_sessions::clear_all_live();
    workspace_ = make_dir("ws");
    set_prefs(true, false, {workspace_.string()});
    bin_ = make_dir("bin");
    fs::create_symlink(FAKE_AGENT, bin_ / "gemini");
    path_env_.emplace("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str());
    runtime_id_ = cloud_.add_runtime();
  }

  void TearDown() override {
    doc_sessions::clear_all_live();
    path_env_.reset();
    PolicyWorldTest::TearDown();
  }

  // Enqueues and claims a task the way the claim loop would.
  runtimeapi::Task claim(const std::string& prompt, nlohmann::json fields = nlohmann::json::object(),
                         const std::string& document_id = "doc-1") {
    fields["runtime_id"] = runtime_id_;
    cloud_.enqueue_task(document_id, prompt, fields);
    auto claimed = client_.do_json<runtimeapi::Task>("POST", "/agent-runtime/v1/tasks/claim",
                                                     nlohmann::json{{"runtime_id", runtime_id_}});
    EXPECT_TRUE(claimed && claimed->value);
    return claimed && claimed->value ? *claimed->value : runtimeapi::Task{};
  }

  RunInputs inputs(runtimeapi::Task task, std::chrono::nanoseconds idle = std::chrono::seconds(300)) {
    return RunInputs{std::move(task),
                     client_,
                     runtime_id_,
                     {(bin_ / "gemini").string(), "--acp"},
                     workspace_.string(),
                     cloud_.base_url() + "/mcp",
                     idle,
                     stop_.subscribe(),
                     nullptr};
  }

  // run_one with its stdout lines captured into `out`.
  std::optional<std::string> run(RunInputs in, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    auto error = run_one(std::move(in));
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out) *out = std::move(printed);
    return error;
  }

  std::size_t count(const std::string& task_id, const std::string& step) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/" + step).size();
  }

  // Stores the test session as this machine's sign-in, its access token expiring in `expires_in`.
  void sign_in(std::chrono::seconds expires_in, const std::string& base_suffix = "") {
    auto saved = config::update([&](config::State& s) {
      s.base_url = cloud_.base_url() + base_suffix;
      s.resource = cloud_.base_url() + "/mcp";
      s.client_id = session_.client_id;
      s.access_token = session_.access_token;
      s.refresh_token = session_.refresh_token;
      s.token_type = "Bearer";
      s.expires_at = datetime::now() + expires_in;
    });
    ASSERT_TRUE(saved) << saved.error().text();
    cloud_.clear_log();
  }

  // A published, runnable profile on `harness` working in the workspace.
  agent_profiles::AgentProfile profile(std::string id, std::string name,
                                       std::string harness = "gemini_cli") const {
    agent_profiles::AgentProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.harness_id = std::move(harness);
    p.avatar_id = "owl";
    p.workspaces = {{workspace_.string()}};
    p.cloud.published = true;
    p.cloud.cloud_agent_id = "cloud-" + p.id;
    return p;
  }

  static void store_profiles(const std::vector<agent_profiles::AgentProfile>& profiles) {
    auto guard = agent_profiles::lock_store();
    ASSERT_TRUE(guard) << guard.error().text;
    auto saved = agent_profiles::save_unlocked(profiles);
    ASSERT_TRUE(saved) << saved.error().text;
  }

  // An executable shell script.
  static fs::path script(const fs::path& file, const std::string& body) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return file;
  }

  fake_cloud::FakeCloud cloud_;
  fake_cloud::FakeCloud::Session session_ = cloud_.make_session(cloud_.base_url() + "/mcp");
  runtimeapi::Client client_ = runtimeapi::Client::make(cloud_.base_url(), session_.access_token);
  std::string runtime_id_;
  fs::path workspace_, bin_;
  std::optional<test_support::ScopedEnv> path_env_;
  StopSender stop_{false};
};

}  // namespace quillory::worker::testing_world
