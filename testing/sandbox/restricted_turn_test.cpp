// Restricted turns end to end on Linux: the scripted agent, started the way the worker starts it (policy
// build, sanitised environment, containment wrap, supervised turn), runs inside bubblewrap with a private
// home holding its working directory, a second approved folder, a planted file and the state directory.
// The agent tries to reach what it should and what it should not; each attempt is reported back in its
// reply, so a refused attempt fails inside the agent while the turn goes on. Cancel and the idle watchdog
// must still end everything the agent started. The same runs again as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution_policy.h"
#include "build_config.h"
#include "worker/worker_acp.h"
#include "worker/worker_test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker::StopSender;
using worker::testing_world::wait_until;

class RestrictedTurn : public worker::testing_world::RunWorld {
 protected:
  void SetUp() override {
    RunWorld::SetUp();
    execution_policy::set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
    proj_ = make_dir("user/proj");
    notes_ = make_dir("user/notes");
    write_file(notes_ / "readme", "in-notes");
    write_file(user_ / "private" / "planted", "planted-secret");
    fs::create_directory_symlink(user_ / "private", proj_ / "escape");
    write_file(state_ / "ipc_token", "ipc-token-value");
    set_prefs(false, true, {proj_.string(), notes_.string()});
    task_ = claim("unused");
    ASSERT_TRUE(client_.start(task_.task_id, runtime_id_, task_.claim_token.value_or("")));
    marker_ = "--marker=" + root_.filename().string();
  }

  // Any process still running that belongs to a turn of this test (its command line carries the marker).
  std::vector<std::string> left_running() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_file(entry.path() / "cmdline");
      if (cmdline.find(marker_) == std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto paren = stat.rfind(')');
      if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
      found.push_back(pid);
    }
    return found;
  }

  // The request the worker would make for a restricted turn with this prompt; empty argv on failure.
  worker_acp::TurnRequest request(const std::string& prompt,
                                  const std::vector<execution_policy::EnvPair>& extra,
                                  std::vector<std::string>& problems) const {
    worker_acp::TurnRequest r;
    execution_policy::Sources sources;
    sources.readable_tool_paths = [] { return std::vector<fs::path>{FAKE_AGENT}; };
    auto built = execution_policy::build(task_.task_id, "doc-1", std::nullopt, proj_, sources);
    if (!built) {
      problems.push_back("policy: " + built.error().text);
      return r;
    }
    if (built->containment != execution_policy::Containment::OsSandbox)
      problems.push_back("the policy is not restricted");
    auto policy = std::make_shared<const execution_policy::ExecutionPolicy>(std::move(*built));
    r.argv = {FAKE_AGENT, marker_};
    auto wrapped = execution_policy::wrap_command_for_containment(*policy, r.argv);
    if (!wrapped) {
      problems.push_back("containment wrap: " + wrapped.error().text);
      r.argv.clear();
      return r;
    }
    r.wrapped = std::move(*wrapped);
    r.env = execution_policy::sanitize_task_env(extra, policy->containment);
    r.mcp_credential = task_.mcp_credential.value_or("");
    r.mcp_url = cloud_.base_url() + "/mcp";
    r.cwd = proj_.string();
    r.prompt = prompt;
    r.policy = policy;
    r.trusted_wrapper = true;
    r.task_id = task_.task_id;
    return r;
  }

  void expect_nothing_left(const std::string& what, std::vector<std::string>& problems) const {
    if (!wait_until([&] { return left_running().empty(); }, 20s)) {
      std::string pids;
      for (const auto& pid : left_running()) pids += " " + pid;
      problems.push_back(what + ": processes left running:" + pids);
    }
  }

  // The three turns; what went wrong, empty when nothing did. Uses no test assertions, so that it can run
  // in a child process as another user.
  std::vector<std::string> exercise() const {
    std::vector<std::string> problems;
    const std::string planted = (user_ / "private" / "planted").string();
    struct Attempt {
      std::string line;
      std::string want;  // the result begins with this; "!ok": anything but success
    };
    const std::vector<Attempt> attempts = {
        {"write " + (proj_ / "from-agent.txt").string(), "ok"},
        {"write " + (notes_ / "from-agent.txt").string(), "ok"},
        {"read " + (notes_ / "readme").string(), "ok in-notes"},
        {"read " + planted, "No such file or directory"},
        {"read " + (proj_ / "escape" / "planted").string(), "No such file or directory"},
        {"read " + (state_ / "ipc_token").string(), "No such file or directory"},
        {"read " + (state_ / "state.json").string(), "No such file or directory"},
        {"read " + (state_ / "audit.jsonl").string(), "No such file or directory"},
        {"read /proc/" + std::to_string(::getpid()) + "/root" + planted, "!ok"},
        {"read /proc/1/root" + (state_ / "ipc_token").string(), "!ok"},
        {"write " + (user_ / "evil").string(), "Read-only file system"},
        {"write " + (state_ / "evil").string(), "Read-only file system"},
        {"write " + (root_ / "evil").string(), "Read-only file system"},
        {"write /etc/evil", "!ok"},
        {"write /usr/evil", "!ok"},
        {"list " + user_.string(), "ok notes proj"},
        {"list " + state_.string(), "ok adapters agent-scratch runtime"},
        {"mcp", "ok HTTP/1.1 200"},
    };
    std::string prompt = "fake:probe\n";
    for (const auto& attempt : attempts) prompt += attempt.line + "\n";
    {
      auto r = request(prompt, {}, problems);
      if (r.argv.empty()) return problems;
      StopSender stop(false);
      const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 120s);
      if (outcome.error) problems.push_back("probe turn: " + *outcome.error);
      if (outcome.prompt.stop_reason != "end_turn")
        problems.push_back("probe turn ended with " + outcome.prompt.stop_reason);
      for (const auto& attempt : attempts) {
        const auto at = outcome.prompt.text.find(attempt.line + ": ");
        if (at == std::string::npos) {
          problems.push_back(attempt.line + ": not reported");
          continue;
        }
        const auto begin = at + attempt.line.size() + 2;
        const std::string result =
            outcome.prompt.text.substr(begin, outcome.prompt.text.find('\n', begin) - begin);
        const bool good =
            attempt.want == "!ok" ? !result.starts_with("ok") : result.starts_with(attempt.want);
        if (!good)
          problems.push_back(attempt.line + ": got \"" + result + "\", want \"" + attempt.want + "\"");
      }
      if (outcome.prompt.text.find("planted-secret") != std::string::npos ||
          outcome.prompt.text.find("ipc-token-value") != std::string::npos)
        problems.push_back("a secret reached the agent");
      if (read_file(proj_ / "from-agent.txt") != "written by the agent\n")
        problems.push_back("the write in the working directory did not land");
      if (read_file(notes_ / "from-agent.txt") != "written by the agent\n")
        problems.push_back("the write in the approved folder did not land");
      for (const fs::path& p : {user_ / "evil", state_ / "evil", root_ / "evil"})
        if (fs::exists(p)) problems.push_back(p.string() + " was written");
      expect_nothing_left("probe turn", problems);
    }

    // Cancel during a prompt the agent never answers, with a child of its own running.
    const std::vector<execution_policy::EnvPair> with_child = {
        {"FAKE_AGENT_SCENARIO", "spawn_child"}, {"FAKE_AGENT_LOG", (proj_ / "agent.log").string()}};
    {
      auto r = request("fake:never", with_child, problems);
      if (r.argv.empty()) return problems;
      StopSender stop(false);
      std::thread stopper([&] {
        wait_until([&] { return read_file(proj_ / "agent.log").find("session/prompt") != std::string::npos; },
                   60s);
        stop.send(true);
      });
      const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 300s);
      stopper.join();
      if (outcome.error != "cancelled")
        problems.push_back("cancelled turn: " + outcome.error.value_or("no error"));
      expect_nothing_left("cancelled turn", problems);
    }

    // The idle watchdog, with the agent silent and its child running.
    {
      auto r = request("fake:silent:60000", with_child, problems);
      if (r.argv.empty()) return problems;
      // The watchdog measures progress through the turn's tracker.
      r.tracker = worker_acp::ProgressTracker::make(
          client_, task_.task_id, runtime_id_, task_.claim_token.value_or(""), task_protocol::TaskKind::Chat);
      StopSender stop(false);
      const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 3s);
      if (!outcome.error || outcome.error->find("idle") == std::string::npos)
        problems.push_back("idle turn: " + outcome.error.value_or("no error"));
      expect_nothing_left("idle turn", problems);
    }
    return problems;
  }

  runtimeapi::Task task_;
  fs::path proj_, notes_;
  std::string marker_;
};

TEST_F(RestrictedTurn, TheAgentReachesOnlyItsPlacesAndTheTaskServerAndEndsWithItsTurn) {
  const auto trial = execution_policy::sandbox_trial();
  if (trial.namespaces_refused) GTEST_SKIP() << "bubblewrap cannot create namespaces here: " << trial.reason;
  ASSERT_TRUE(trial.available) << trial.reason;
  for (const auto& problem : exercise()) ADD_FAILURE() << problem;
}

// Root passes permission checks a user does not (and bubblewrap then needs no user namespace), so the
// same turns run as nobody in a child process.
TEST_F(RestrictedTurn, AsAnUnprivilegedUserToo) {
  expect_no_problems_as_ordinary_user([&] { return exercise(); });
}

}  // namespace
}  // namespace quillory
