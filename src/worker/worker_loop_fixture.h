// The claim loop's test world: the in-process fake cloud with a runtime and a signed-in client, the scripted
// agent as the harness, and the loop's waits answered by a hook that records them.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_cloud.h"
#include "worker/worker_loop.h"
#include "worker/worker_run.h"
#include "worker/worker_test_support.h"

namespace quillory::worker::loop_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Waits = std::vector<std::chrono::nanoseconds>;

inline const std::string CLAIM = "/agent-runtime/v1/tasks/claim";

class LoopTest : public testing_world::RunWorld {
 protected:
  void TearDown() override {
    set_wait_hook_for_tests({});
    RunWorld::TearDown();
  }

  Options options(bool once = false) {
    Options o;
    o.api = runtimeapi::Client::make(cloud_.base_url(), session_.access_token);
    o.runtime_id = runtime_id_;
    o.acp_cmd = {(bin_ / "gemini").string(), "--acp"};
    o.cwd = workspace_.string();
    o.access_token = session_.access_token;
    o.poll = 3s;
    o.once = once;
    return o;
  }

  // Every wait is recorded and answered by `answer` (its 1-based number, its duration) at once; true
  // stands for a stop that arrives during the wait, which the tasks see too.
  void on_wait(std::function<bool(std::size_t, std::chrono::nanoseconds)> answer) {
    set_wait_hook_for_tests([this, answer](std::chrono::nanoseconds d) -> std::optional<bool> {
      waits_.push_back(d);
      const bool stop = answer(waits_.size(), d);
      if (stop) stop_.send(true);
      return stop;
    });
  }

  std::string enqueue(const std::string& document, const std::string& prompt, const std::string& kind) {
    return cloud_.enqueue_task(document, prompt, {{"runtime_id", runtime_id_}, {"kind", kind}});
  }

  std::size_t count(std::string_view method, const std::string& pattern) const {
    std::size_t n = 0;
    const std::regex re(pattern);
    for (const auto& r : cloud_.requests())
      if (r.method == method && std::regex_match(r.path, re)) ++n;
    return n;
  }
  std::size_t starts(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/start").size();
  }
  // A task claimed as the loop would and registered as its run would, still open: its id and token
  // (empty when the claim failed).
  std::pair<std::string, std::string> open_claim(const std::string& document) {
    const auto client = runtimeapi::Client::make(cloud_.base_url(), session_.access_token);
    const auto id = enqueue(document, "hello", "chat");
    auto claimed = client.do_json<runtimeapi::Task>("POST", CLAIM, json{{"runtime_id", runtime_id_}});
    if (!claimed || !claimed->value || !claimed->value->claim_token) return {};
    register_active_claim(client, runtime_id_, id, *claimed->value->claim_token, document);
    return {id, *claimed->value->claim_token};
  }

  std::size_t completions(const std::string& task_id) const {
    return cloud_.requests("POST", "/agent-runtime/v1/tasks/" + task_id + "/complete").size();
  }
  bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The last heartbeat said the runtime goes offline.
  bool went_offline() const {
    const auto beats = cloud_.requests("POST", "/agent-runtime/v1/runtimes/" + runtime_id_ + "/heartbeat");
    return !beats.empty() && json::parse(beats.back().body).value("going_offline", false);
  }

  Waits waits_;
};

}  // namespace quillory::worker::loop_test
