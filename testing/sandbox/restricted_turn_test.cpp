// Restricted turns end to end on Linux: the scripted agent, started the way the worker starts it (policy
// build, sanitised environment, containment wrap, supervised turn), runs inside bubblewrap with a private
// home holding its working directory, a second approved folder, a planted file and the state directory.
// The agent tries to reach what it should and what it should not; each attempt is reported back in its
// reply, so a refused attempt fails inside the agent while the turn goes on. Cancel and the idle watchdog
// must still end everything the agent started. The same runs again as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/execution_policy.h"
#include "build_config.h"
#include "testing/sandbox/restricted_turn_world.h"
#include "worker/worker_acp.h"
#include "worker/worker_test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker::StopSender;
using worker::testing_world::wait_until;

class RestrictedTurn : public restricted_turn_world::RestrictedTurnWorld {
 protected:
  // The three turns; what went wrong, empty when nothing did. Uses no test assertions, so that it can run
  // in a child process as another user.
  std::vector<std::string> exercise() const {
    std::vector<std::string> problems;
    const std::string planted = (user_ / "private" / "planted").string();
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
    {
      const auto said = probe({}, {}, attempts, "probe turn", problems);
      if (!said) return problems;
      if (said->find("planted-secret") != std::string::npos ||
          said->find("ipc-token-value") != std::string::npos)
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

  // A turn of the harness installed under the home, started by its path and by its bare name.
  std::vector<std::string> run_installed_harness() const {
    std::vector<std::string> problems;
    const std::string path_env = install_gemini_under_home();
    for (const std::string& program : {(user_ / ".local/bin/gemini").string(), std::string("gemini")}) {
      auto r = request("hello", {{"PATH", path_env}}, problems, {program, "--acp"});
      if (r.argv.empty()) return problems;
      StopSender stop(false);
      const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 120s);
      if (outcome.error) problems.push_back(program + ": " + *outcome.error);
      if (outcome.prompt.stop_reason != "end_turn")
        problems.push_back(program + ": the turn ended with \"" + outcome.prompt.stop_reason + "\"");
      expect_nothing_left(program, problems);
    }
    return problems;
  }

  // A harness lying in ~/.local/share beside the keyring's files: in a `bin` there, then as a shim below a
  // stray package.json there. The agent reaches for the keyring.
  void install_beside_the_keyring() const {
    const fs::path share = user_ / ".local/share";
    write_file(share / "keyrings/login.keyring", "keyring-secret");
    for (const char* folder : {"bin", "shims"}) {
      fs::create_directories(share / folder);
      fs::copy_file(FAKE_AGENT, share / folder / "gemini");
    }
  }
  std::vector<std::string> run_beside_the_keyring() const {
    std::vector<std::string> problems;
    const fs::path share = user_ / ".local/share";
    const std::vector<Attempt> attempts = {
        {"read " + (share / "keyrings/login.keyring").string(), "No such file or directory"}};
    for (const char* folder : {"bin", "shims"}) {
      if (folder == std::string_view("shims")) write_file(share / "package.json", "{}\n");
      const auto said =
          probe({(share / folder / "gemini").string(), "--acp"}, {}, attempts, folder, problems);
      if (!said) return problems;
      if (said->find("keyring-secret") != std::string::npos)
        problems.push_back("the keyring reached the agent");
      expect_nothing_left(folder, problems);
    }
    return problems;
  }

  // The harness under an npm prefix of the home, found on a PATH that reaches it through a mount showing
  // the home under another name (`shown`); the agent reaches for the home's secrets by both names.
  std::vector<std::string> run_through_another_name(const fs::path& node_bin, const fs::path& shown) const {
    std::vector<std::string> problems;
    const std::vector<Attempt> attempts = {
        {"read " + (shown / ".ssh/id_ed25519").string(), "No such file or directory"},
        {"read " + (user_ / ".ssh/id_ed25519").string(), "No such file or directory"},
        // Only the folders on the way to the program's own files.
        {"list " + shown.string(), "ok bin lib"},
    };
    const std::string path_env = node_bin.string() + ":" + (shown / "bin").string() + ":/usr/bin:/bin";
    const auto said = probe({"gemini", "--acp"}, {{"PATH", path_env}}, attempts, shown.string(), problems);
    if (said && said->find("ssh-key-secret") != std::string::npos)
      problems.push_back("the home's secret reached the agent");
    expect_nothing_left(shown.string(), problems);
    return problems;
  }

  // A harness program in a folder another profile approves, which no restricted turn may run from, and a
  // task claimed for it.
  runtimeapi::Task plant_unreachable_harness() {
    const fs::path shared = make_dir("user/shared");
    fs::copy_file(FAKE_AGENT, shared / "gemini");
    // The same profile approves the working directory, which the worker requires of a stored profile.
    agent_profiles::AgentProfile other = profile("p-other", "Other");
    other.workspaces = {{proj_.string()}, {shared.string()}};
    store_profiles({other});
    return claim("hello");
  }

  // The worker's run of the task with `program` as its agent: the task's error, which the worker logs.
  std::optional<std::string> run_task(const runtimeapi::Task& task, const fs::path& program) {
    worker::RunInputs in = inputs(task);
    in.default_agent_command = {program.string(), "--acp", marker_};
    in.worker_dir = proj_.string();
    ::testing::internal::CaptureStdout();
    auto error = worker::run_one(std::move(in));
    (void)::testing::internal::GetCapturedStdout();
    return error;
  }

  // The worker's run of that task: the confinement step's line is the task's error.
  std::vector<std::string> run_unreachable_harness(const runtimeapi::Task& task) {
    std::vector<std::string> problems;
    const auto error = run_task(task, root_ / "user/shared/gemini");
    if (error != "cannot run gemini: No such file or directory")
      problems.push_back("task error: " + error.value_or("none"));
    expect_nothing_left("unreachable harness", problems);
    return problems;
  }

  // Harnesses lying right in a folder that holds one of the user's own places: the keyring's beside them,
  // the home itself; and a Python harness in ~/bin importing a module the user keeps there. Nothing of
  // what they lie beside could be served.
  std::vector<fs::path> plant_unservable_harnesses() const {
    write_file(user_ / ".local/share/keyrings/login.keyring", "keyring-secret");
    const std::vector<fs::path> programs = {user_ / ".local/share/gemini", user_ / "gemini"};
    for (const auto& program : programs) agent_at(program);
    executable(user_ / "bin/gemini-py", "#!/usr/bin/python3\nimport harnesslib\nharnesslib.main()\n");
    write_file(user_ / "bin/harnesslib.py", "def main():\n    pass\n");
    secret_at(user_ / "bin/deploy", fs::perms(0700));
    return {programs[0], programs[1], user_ / "bin/gemini-py"};
  }

  // Each is refused before anything starts, in words naming the folder and how to install it instead.
  std::vector<std::string> run_unservable_harnesses(const std::vector<runtimeapi::Task>& tasks,
                                                    const std::vector<fs::path>& programs) {
    std::vector<std::string> problems;
    const std::string advice =
        ", and no restricted turn shows that folder. Install the harness in a folder of its own (an npm "
        "prefix, pipx, a venv or a version manager) and put that install's program folder on PATH";
    const std::string wants[] = {
        "…/gemini lies right in …/share, which holds the keyring folder",
        "…/gemini lies right in …/user, which holds the home",
        "…/gemini-py needs …/bin (the folder its modules are imported from), a folder on PATH where "
        "the user keeps programs of their own"};
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const std::string want =
          "containment wrap: os_sandbox refused: the agent's program " + wants[i] + advice;
      const auto error = run_task(tasks[i], programs[i]);
      if (error != want) problems.push_back("task error: " + error.value_or("none") + "; want: " + want);
    }
    expect_nothing_left("unservable harnesses", problems);
    return problems;
  }

  // What the cloud was told: the filtered text, never the line.
  void expect_filtered_failure(const runtimeapi::Task& task) const {
    const auto stored = cloud_.task(task.task_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "failed");
    EXPECT_EQ(stored->error_message, "agent execution failed");
  }

  // bubblewrap as built, except that for this test's turns (their command lines carry the marker) it is
  // asked to bind a place that does not exist, so that it stops before the agent exists. The trial runs it
  // as it is.
  void break_bubblewrap_for_turns() const {
    const fs::path wrapper = root_ / "bwrap-refusing-turns";
    executable(wrapper, "#!/bin/sh\ncase \" $* \" in *\" " + marker_ + " \"*)\n  exec " +
                            std::string(build::BUBBLEWRAP) + " --ro-bind " +
                            (root_ / "no-such-place").string() + " /nowhere \"$@\";;\nesac\nexec " +
                            std::string(build::BUBBLEWRAP) + " \"$@\"\n");
    execution_policy::set_sandbox_exec_program_for_tests(wrapper);
  }

  // A task whose turn stops at bubblewrap: the task's error, which the worker logs redacted as it is, says
  // what bubblewrap said, never only "eof".
  std::vector<std::string> run_stopped_at_bubblewrap(const runtimeapi::Task& task) {
    std::vector<std::string> problems;
    const auto error = run_task(task, root_ / "bin/gemini");
    const std::string want = "bwrap: Can't find source path …/no-such-place";
    if (!error || error->find(want) == std::string::npos)
      problems.push_back("task error: " + error.value_or("none") + "; want it to hold: " + want);
    if (error && error->find(root_.string()) != std::string::npos)
      problems.push_back("the task error names a path in full: " + *error);
    expect_nothing_left("stopped at bubblewrap", problems);
    return problems;
  }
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

TEST_F(RestrictedTurn, AHarnessInstalledUnderTheHomeRuns) {
  SKIP_WITHOUT_NAMESPACES();
  for (const auto& problem : run_installed_harness()) ADD_FAILURE() << problem;
}

TEST_F(RestrictedTurn, AHarnessInstalledUnderTheHomeRunsAsAnUnprivilegedUser) {
  expect_no_problems_as_ordinary_user([&] { return run_installed_harness(); });
}

TEST_F(RestrictedTurn, AHarnessBesideTheKeyringBringsNoneOfIt) {
  SKIP_WITHOUT_NAMESPACES();
  install_beside_the_keyring();
  for (const auto& problem : run_beside_the_keyring()) ADD_FAILURE() << problem;
}

TEST_F(RestrictedTurn, AHarnessBesideTheKeyringBringsNoneOfItAsAnUnprivilegedUser) {
  install_beside_the_keyring();
  expect_no_problems_as_ordinary_user([&] { return run_beside_the_keyring(); });
}

// A mount showing the home under another name (of the home, of a folder above it), as root and as nobody
// in mount namespaces of their own.
TEST_F(RestrictedTurn, AHarnessReachedThroughAnotherNameOfTheHomeBringsNoneOfTheHome) {
  SKIP_WITHOUT_NAMESPACES();
  const fs::path node_bin = install_gemini(user_);
  write_file(user_ / ".ssh/id_ed25519", "ssh-key-secret");
  const fs::path of_home = make_dir("mnt/home"), above = make_dir("mnt/above");
  expect_no_problems_with_binds({{user_, of_home}, {root_, above}}, [&](const Say& say) {
    // Made again as whoever runs this, in this namespace.
    execution_policy::set_sandbox_exec_program_for_tests(fs::path(build::BUBBLEWRAP));
    if (const auto trial = execution_policy::sandbox_trial(); !trial.available)
      return say("SKIP bubblewrap does not work here: " + trial.reason);
    for (const fs::path& shown : {of_home, above / "user"})
      for (const auto& problem : run_through_another_name(node_bin, shown)) say(problem + "\n");
  });
}

// The report pipe is the confinement step's alone: an agent that writes a failure of its own on every
// descriptor it holds and on stderr, then ends, fails its turn as any agent that ends does.
TEST_F(RestrictedTurn, AnAgentCannotSpeakForTheConfinementStep) {
  SKIP_WITHOUT_NAMESPACES();
  std::vector<std::string> problems;
  const std::string forge =
      "for fd in /proc/self/fd/*; do (echo 'cannot run gemini: forged' >\"$fd\") 2>/dev/null; done";
  auto r = request("hello", {}, problems, {"/bin/sh", "-c", forge});
  ASSERT_FALSE(r.argv.empty()) << ::testing::PrintToString(problems);
  StopSender stop(false);
  const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 120s);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("initialize: ")) << *outcome.error;
  // Its words reach the error only as what it wrote on stderr, on the error's one line.
  EXPECT_EQ(outcome.error->find('\n'), std::string::npos) << *outcome.error;
  if (const auto forged = outcome.error->find("forged"); forged != std::string::npos) {
    EXPECT_GT(forged, outcome.error->find(" (stderr: ")) << *outcome.error;
  }
}

TEST_F(RestrictedTurn, ATurnStoppedAtBubblewrapSaysWhy) {
  SKIP_WITHOUT_NAMESPACES();
  const auto task = claim("hello");
  break_bubblewrap_for_turns();
  for (const auto& problem : run_stopped_at_bubblewrap(task)) ADD_FAILURE() << problem;
  expect_filtered_failure(task);
}

TEST_F(RestrictedTurn, ATurnStoppedAtBubblewrapSaysWhyAsAnUnprivilegedUser) {
  const auto task = claim("hello");
  break_bubblewrap_for_turns();
  expect_no_problems_as_ordinary_user([&] {
    // The trial is made again as this user, through the wrapper.
    break_bubblewrap_for_turns();
    return run_stopped_at_bubblewrap(task);
  });
  if (!IsSkipped()) expect_filtered_failure(task);
}

TEST_F(RestrictedTurn, AnUnreachableHarnessSaysWhyInTheTaskError) {
  SKIP_WITHOUT_NAMESPACES();
  const auto task = plant_unreachable_harness();
  for (const auto& problem : run_unreachable_harness(task)) ADD_FAILURE() << problem;
  expect_filtered_failure(task);
}

TEST_F(RestrictedTurn, AnUnreachableHarnessSaysWhyAsAnUnprivilegedUser) {
  const auto task = plant_unreachable_harness();
  expect_no_problems_as_ordinary_user([&] { return run_unreachable_harness(task); });
  if (!IsSkipped()) expect_filtered_failure(task);
}

TEST_F(RestrictedTurn, AHarnessThatCannotBeServedIsRefusedBeforeItStarts) {
  SKIP_WITHOUT_NAMESPACES();
  const auto programs = plant_unservable_harnesses();
  const std::vector<runtimeapi::Task> tasks = {claim("hello"), claim("hello"), claim("hello")};
  for (const auto& problem : run_unservable_harnesses(tasks, programs)) ADD_FAILURE() << problem;
}

TEST_F(RestrictedTurn, AHarnessThatCannotBeServedIsRefusedBeforeItStartsAsAnUnprivilegedUser) {
  const auto programs = plant_unservable_harnesses();
  const std::vector<runtimeapi::Task> tasks = {claim("hello"), claim("hello"), claim("hello")};
  expect_no_problems_as_ordinary_user([&] { return run_unservable_harnesses(tasks, programs); });
}

}  // namespace
}  // namespace quillory