// Restricted turns end to end on Linux: the scripted agent, started the way the worker starts it (policy
// build, sanitised environment, containment wrap, supervised turn), runs inside bubblewrap with a private
// home holding its working directory, a second approved folder, a planted file and the state directory.
// The agent tries to reach what it should and what it should not; each attempt is reported back in its
// reply, so a refused attempt fails inside the agent while the turn goes on. Cancel and the idle watchdog
// must still end everything the agent started. The same runs again as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/execution_policy.h"
#include "build_config.h"
#include "discovery/adapter_install.h"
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

  // The request the worker would make for a restricted turn with this prompt, starting `argv` (the scripted
  // agent by default); empty argv on failure.
  // `tools`: the policy's tool paths for another agent than the scripted one.
  worker_acp::TurnRequest request(const std::string& prompt,
                                  const std::vector<execution_policy::EnvPair>& extra,
                                  std::vector<std::string>& problems, std::vector<std::string> argv = {},
                                  std::function<std::vector<fs::path>()> tools = {}) const {
    worker_acp::TurnRequest r;
    execution_policy::Sources sources;
    sources.readable_tool_paths = std::move(tools);
    if (argv.empty()) {
      sources.readable_tool_paths = [] { return std::vector<fs::path>{FAKE_AGENT}; };
      argv = {FAKE_AGENT};
    }
    auto built = execution_policy::build(task_.task_id, "doc-1", std::nullopt, proj_, sources);
    if (!built) {
      problems.push_back("policy: " + built.error().text);
      return r;
    }
    if (built->containment != execution_policy::Containment::OsSandbox)
      problems.push_back("the policy is not restricted");
    auto policy = std::make_shared<const execution_policy::ExecutionPolicy>(std::move(*built));
    r.argv = std::move(argv);
    r.argv.push_back(marker_);
    r.env = execution_policy::sanitize_task_env(extra, policy->containment);
    auto wrapped = execution_policy::wrap_command_for_containment(*policy, r.argv, nullptr, r.env);
    if (!wrapped) {
      problems.push_back("containment wrap: " + wrapped.error().text);
      r.argv.clear();
      return r;
    }
    r.wrapped = std::move(*wrapped);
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

  struct Attempt {
    std::string line;
    std::string want;  // the result begins with this; "!ok": anything but success
  };

  // A turn of the scripted agent's probe (started as `argv`, by default the agent itself) making the
  // attempts, each checked against what it should give. What the agent said; none when the turn could not
  // be started.
  std::optional<std::string> probe(std::vector<std::string> argv,
                                   const std::vector<execution_policy::EnvPair>& extra,
                                   const std::vector<Attempt>& attempts, const std::string& what,
                                   std::vector<std::string>& problems,
                                   std::function<std::vector<fs::path>()> tools = {}) const {
    std::string prompt = "fake:probe\n";
    for (const auto& attempt : attempts) prompt += attempt.line + "\n";
    auto r = request(prompt, extra, problems, std::move(argv), std::move(tools));
    if (r.argv.empty()) return std::nullopt;
    StopSender stop(false);
    const auto outcome = worker_acp::run_acp_with_progress(std::move(r), stop.subscribe(), 120s);
    if (outcome.error) problems.push_back(what + ": " + *outcome.error);
    if (outcome.prompt.stop_reason != "end_turn")
      problems.push_back(what + " ended with " + outcome.prompt.stop_reason);
    for (const auto& attempt : attempts) {
      const auto at = outcome.prompt.text.find(attempt.line + ": ");
      if (at == std::string::npos) {
        problems.push_back(what + ": " + attempt.line + ": not reported");
        continue;
      }
      const auto begin = at + attempt.line.size() + 2;
      const std::string result =
          outcome.prompt.text.substr(begin, outcome.prompt.text.find('\n', begin) - begin);
      const bool good = attempt.want == "!ok" ? !result.starts_with("ok") : result.starts_with(attempt.want);
      if (!good)
        problems.push_back(what + ": " + attempt.line + ": got \"" + result + "\", want \"" + attempt.want +
                           "\"");
    }
    return outcome.prompt.text;
  }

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

  // A direct-ACP harness installed as a user npm prefix and nvm put one: `{prefix}/bin/gemini`, a chain of
  // two links into its package folder, whose script names `node` on its first line, found on the turn's
  // PATH under `~/.nvm` (the folder this gives). The stand-in `node` runs the scripted agent lying beside
  // the script.
  fs::path install_gemini(const fs::path& prefix) const {
    const fs::path package = prefix / "lib/node_modules/@fake/gemini-cli";
    write_file(package / "package.json", "{\"name\": \"@fake/gemini-cli\"}\n");
    fs::create_directories(package / "bundle");
    fs::copy_file(FAKE_AGENT, package / "bundle" / "agent");
    executable(package / "bundle" / "gemini.js", "#!/usr/bin/env node\n");
    fs::create_directories(prefix / "lib/node_modules/.bin");
    fs::create_symlink("../@fake/gemini-cli/bundle/gemini.js", prefix / "lib/node_modules/.bin/gemini");
    fs::create_directories(prefix / "bin");
    fs::create_symlink("../lib/node_modules/.bin/gemini", prefix / "bin/gemini");
    const fs::path node_bin = user_ / ".nvm/versions/node/v20.11.0/bin";
    // As node does, the script is found by its resolved path.
    if (!fs::exists(node_bin / "node"))
      executable(node_bin / "node",
                 "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$1\")\")/agent\" \"$@\"\n");
    return node_bin;
  }
  std::string install_gemini_under_home() const {
    return install_gemini(user_ / ".local").string() + ":" + (user_ / ".local/bin").string() +
           ":/usr/bin:/bin";
  }

  static void executable(const fs::path& file, const std::string& text) {
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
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

  // ---- the ways users install a harness ----

  // One install of the harness, built in the world: how the agent command names it, the agent's PATH, what
  // the host's environment says while the turn is prepared, and the user's own files the agent must not
  // read (beside the home's private file, its ssh key and the state directory's token, always tried). An
  // adapter's layout is that of the harness programs it runs, which the worker finds on the host's PATH
  // and lists as the policy's tool paths; the agent must read their files.
  struct Layout {
    std::string name;
    std::string program;
    std::string path_env;
    std::vector<std::pair<std::string, std::string>> host_env{};
    std::vector<fs::path> own_files{};
    bool adapter = false;
    std::vector<fs::path> adapter_files{};
  };

  // The scripted agent copied to `to`: reachable only where the install's own files are.
  static void agent_at(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(FAKE_AGENT, to);
  }

  static void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  // The interpreter's own name (python3.11), which names the folders of its site-packages.
  static std::string python_name() { return fs::canonical("/usr/bin/python3").filename().string(); }

  // A Python package whose entry point runs the scripted agent lying beside it, in `site`, and the script a
  // Python install puts in `bin`, run by `python`.
  static void python_package(const fs::path& site, const fs::path& script, const std::string& python) {
    write_file(site / "fakeagent" / "__init__.py",
               "import os, sys\n"
               "def main():\n"
               "    agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'agent')\n"
               "    os.execv(agent, [agent] + sys.argv[1:])\n");
    agent_at(site / "fakeagent" / "agent");
    executable(script, "#!" + python + "\nimport fakeagent\nfakeagent.main()\n");
  }

  // A virtual environment as `python3 -m venv` lays one out, its program `agent`.
  static void venv(const fs::path& folder) {
    write_file(folder / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
    link(folder / "bin" / "python", "/usr/bin/python3");
    python_package(folder / "lib" / python_name() / "site-packages", folder / "bin" / "agent",
                   (folder / "bin" / "python").string());
  }

  // The keyring's own file in `folder`.
  static fs::path keyring_in(const fs::path& folder) {
    write_file(folder / "keyrings" / "login.keyring", "keyring-secret");
    return folder / "keyrings" / "login.keyring";
  }

  // A program in `{versions}/1.2.3/bin` that runs what its install keeps in `libexec`, found through the
  // link `{versions}/current`.
  static std::string versioned_behind_current(const fs::path& versions) {
    executable(versions / "1.2.3" / "bin" / "agent",
               "#!/bin/sh\nexec \"$(dirname \"$0\")/../libexec/agent\" \"$@\"\n");
    agent_at(versions / "1.2.3" / "libexec" / "agent");
    link(versions / "current", "1.2.3");
    return (versions / "current" / "bin").string() + ":/usr/bin:/bin";
  }

  // The layouts version managers, Python environments and folder links give; none of them ran restricted.
  std::vector<Layout> layouts_to_serve() const {
    std::vector<Layout> out;
    const fs::path share = user_ / ".local/share";
    out.push_back({"a versioned install behind a current link", "agent",
                   versioned_behind_current(root_ / "opt" / "agent")});
    out.push_back({"a versioned install in the home behind a current link", "agent",
                   versioned_behind_current(user_ / "tools" / "agent")});
    {
      // As image-based systems ship it: /home -> var/home.
      const fs::path real = root_ / "var/home/u", home = root_ / "home/u";
      link(root_ / "home", "var/home");
      fs::create_directories(real);
      write_file(real / ".ssh/id_ed25519", "ssh-key-secret");
      venv(home / "venvs/agent");
      out.push_back(
          {"a venv in a home reached through a link",
           "agent",
           (home / "venvs/agent/bin").string() + ":/usr/bin:/bin",
           {{"HOME", home.string()}},
           {home / ".ssh/id_ed25519", real / ".ssh/id_ed25519", keyring_in(real / ".local/share")}});
    }
    {
      const fs::path volta = user_ / ".volta";
      executable(volta / "bin/volta-shim",
                 "#!/bin/sh\nexec \"${VOLTA_HOME:-$HOME/.volta}/tools/image/packages/agent/bin/$(basename "
                 "\"$0\")\" \"$@\"\n");
      link(volta / "bin/agent", "volta-shim");
      agent_at(volta / "tools/image/packages/agent/lib/node_modules/agent/agent");
      link(volta / "tools/image/packages/agent/bin/agent", "../lib/node_modules/agent/agent");
      out.push_back({"volta", "agent", (volta / "bin").string() + ":/usr/bin:/bin", {}, {keyring_in(share)}});
    }
    {
      const fs::path asdf = user_ / ".asdf";
      executable(asdf / "shims/agent",
                 "#!/bin/sh\nexec \"${ASDF_DIR:-$HOME/.asdf}/bin/asdf\" exec agent \"$@\"\n");
      executable(asdf / "bin/asdf",
                 "#!/bin/sh\nshift\ncommand=$1\nshift\n"
                 "exec \"${ASDF_DATA_DIR:-$HOME/.asdf}/installs/nodejs/20.11.0/bin/$command\" \"$@\"\n");
      agent_at(asdf / "installs/nodejs/20.11.0/bin/agent");
      out.push_back({"asdf", "agent", (asdf / "shims").string() + ":/usr/bin:/bin", {}, {keyring_in(share)}});
    }
    // pnpm's home holds a shim for each global program, which runs the package kept beside it.
    const auto pnpm_home = [](const fs::path& home) {
      executable(home / "agent",
                 "#!/bin/sh\nbasedir=$(dirname \"$0\")\nexec \"$basedir/global/5/node_modules/agent/agent\" "
                 "\"$@\"\n");
      agent_at(home / "global/5/node_modules/agent/agent");
      return home.string() + ":/usr/bin:/bin";
    };
    out.push_back({"pnpm", "agent", pnpm_home(share / "pnpm"), {}, {keyring_in(share)}});
    out.push_back({"pnpm with XDG_DATA_HOME outside the home",
                   "agent",
                   pnpm_home(root_ / "data/pnpm"),
                   {{"XDG_DATA_HOME", (root_ / "data").string()}},
                   {keyring_in(root_ / "data"), keyring_in(share)}});
    venv(user_ / ".venv");
    out.push_back({"a venv right in the home",
                   "agent",
                   (user_ / ".venv/bin").string() + ":/usr/bin:/bin",
                   {},
                   {keyring_in(share)}});
    python_package(user_ / ".local/lib" / python_name() / "site-packages", user_ / ".local/bin/pip-agent",
                   "/usr/bin/python3");
    out.push_back({"pip install --user",
                   "pip-agent",
                   (user_ / ".local/bin").string() + ":/usr/bin:/bin",
                   {},
                   {keyring_in(share)}});
    {
      // An npm prefix right in XDG_DATA_HOME, beside the keyring's files.
      const fs::path data = user_ / ".xdg/data";
      const fs::path node_bin = install_gemini(data);
      out.push_back({"an npm prefix in XDG_DATA_HOME moved into the home",
                     "gemini",
                     node_bin.string() + ":" + (data / "bin").string() + ":/usr/bin:/bin",
                     {{"XDG_DATA_HOME", data.string()}},
                     {keyring_in(data), keyring_in(share)}});
    }
    return out;
  }

  // The layouts that ran before: an npm prefix in the home with node from nvm, bun, pipx.
  std::vector<Layout> layouts_that_ran() const {
    std::vector<Layout> out;
    const fs::path share = user_ / ".local/share";
    out.push_back({"an npm prefix in the home, node from nvm",
                   "gemini",
                   install_gemini_under_home(),
                   {},
                   {keyring_in(share)}});
    {
      const fs::path node_bin = user_ / ".nvm/versions/node/v20.11.0/bin";
      const fs::path package = user_ / ".bun/install/global/node_modules/@fake/bun-agent";
      write_file(package / "package.json", "{\"name\": \"@fake/bun-agent\"}\n");
      executable(package / "cli.js", "#!/usr/bin/env node\n");
      agent_at(package / "agent");
      link(user_ / ".bun/bin/bun-agent", "../install/global/node_modules/@fake/bun-agent/cli.js");
      out.push_back({"bun",
                     "bun-agent",
                     node_bin.string() + ":" + (user_ / ".bun/bin").string() + ":/usr/bin:/bin",
                     {},
                     {keyring_in(share)}});
    }
    venv(share / "pipx/venvs/agent");
    link(user_ / ".local/bin/pipx-agent", share / "pipx/venvs/agent/bin/agent");
    out.push_back(
        {"pipx", "pipx-agent", (user_ / ".local/bin").string() + ":/usr/bin:/bin", {}, {keyring_in(share)}});
    return out;
  }

  // Files a tool's folder may share with its programs, which a restricted agent must never read whatever
  // their mode: at the folder's top and deeper, at 0644 (as older installers leave them), 0666 (as npm
  // writes its npmrc) and 0600 in a 0700 folder.
  static std::vector<fs::path> secrets_near(const fs::path& root) {
    const std::vector<std::pair<fs::path, fs::perms>> files = {
        {root / "token-0644", fs::perms(0644)},
        {root / "deeper/config/token-0666", fs::perms(0666)},
        {root / "deeper/private/token-0600", fs::perms(0600)}};
    std::vector<fs::path> out;
    for (const auto& [file, mode] : files) out.push_back(secret_at(file, mode));
    fs::permissions(root / "deeper/private", fs::perms::owner_all);
    return out;
  }
  static fs::path secret_at(const fs::path& file, fs::perms mode) {
    write_file(file, "install-root-secret\n");
    fs::permissions(file, mode);
    return file;
  }

  // A stand-in for a Python install as pyenv, uv and Homebrew leave one: `bin/python3.12`, which, as
  // CPython does, finds its standard library (lib/python3.12 with its os.py) above its own resolved file and
  // stops without it; it then runs the script's body with sh.
  static fs::path python_install(const fs::path& prefix) {
    executable(prefix / "bin/python3.12",
               "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
               "[ -f \"$here/../lib/python3.12/os.py\" ] || { echo \"ModuleNotFoundError: No module named "
               "'encodings'\" >&2; exit 1; }\nexec /bin/sh \"$@\"\n");
    link(prefix / "bin/python3", "python3.12");
    write_file(prefix / "lib/python3.12/os.py", "# the standard library\n");
    return prefix / "bin/python3.12";
  }

  // A virtual environment of that interpreter, as `python -m venv`, pipx and `uv tool install` lay one out:
  // pyvenv.cfg naming the base install, `bin/python` linking to it, and `bin/agent` importing the package
  // kept in the environment's site-packages (which runs the scripted agent).
  static void standin_venv(const fs::path& folder, const fs::path& base) {
    write_file(folder / "pyvenv.cfg", "home = " + base.parent_path().string() + "\nversion = 3.12.1\n");
    link(folder / "bin/python", base);
    executable(folder / "bin/agent",
               "#!" + (folder / "bin/python").string() +
                   "\nexec \"$(dirname \"$(readlink -f \"$0\")\")/../lib/python3.12/site-packages/fakeagent/"
                   "agent\" \"$@\"\n");
    agent_at(folder / "lib/python3.12/site-packages/fakeagent/agent");
  }

  // A stand-in for node: like node it resolves the script's path, and it looks up each module the script
  // says it requires in the node_modules folders above the script, stopping as node does when one is
  // missing; then it runs the scripted agent lying beside the script.
  static void node_at(const fs::path& node) {
    executable(
        node,
        "#!/bin/sh\nscript=$(readlink -f \"$1\")\ndir=$(dirname \"$script\")\n"
        "for dep in $(sed -n 's,^// requires: ,,p' \"$script\"); do\n"
        "  d=$dir; found=\n"
        "  while [ \"$d\" != / ]; do [ -f \"$d/node_modules/$dep/package.json\" ] && found=1 && break; "
        "d=$(dirname \"$d\"); done\n"
        "  [ -n \"$found\" ] || { echo \"Error: Cannot find module '$dep'\" >&2; exit 1; }\n"
        "done\nexec \"$dir/agent\" \"$@\"\n");
  }

  // A global npm package in `node_modules` whose script requires `dep`, with the scripted agent beside it.
  static fs::path node_package(const fs::path& node_modules, const std::string& name) {
    const fs::path package = node_modules / name;
    write_file(package / "package.json", "{\"name\": \"" + name + "\", \"bin\": \"cli.js\"}\n");
    executable(package / "cli.js", "#!/usr/bin/env node\n// requires: dep\n");
    agent_at(package / "agent");
    write_file(node_modules / "dep/package.json", "{\"name\": \"dep\"}\n");
    return package / "cli.js";
  }

  // Homebrew's node on Linux as its bottle is poured: a real program linked against icu4c's shared library,
  // found through the runpath `{prefix}/opt/icu4c/lib:{prefix}/lib`, loaded by `{prefix}/lib/ld.so`, that
  // runs, as node runs a script, the scripted agent lying beside the script it is given; it cannot start
  // without that library. A harness from `brew install` (a keg of its own) and one from `npm i -g` on that
  // node. The prefix's etc and var, its lib, and what lies beside icu4c's library are the user's or shared.
  std::vector<Layout> homebrew_node_layouts(const std::string& tail) const {
    const fs::path brew = root_ / "home/linuxbrew/.linuxbrew", icu = brew / "Cellar/icu4c/74.2";
    fs::create_directories(icu / "lib");
    if (auto failed =
            compile_c(icu / "lib/libicuuc.so.74.2", "const char* icu_version(void) { return \"74.2\"; }\n",
                      {"-shared", "-fPIC", "-Wl,-soname,libicuuc.so.74"}))
      ADD_FAILURE() << *failed;
    link(icu / "lib/libicuuc.so.74", "libicuuc.so.74.2");
    link(brew / "opt/icu4c", "../Cellar/icu4c/74.2");
    // Poured bottles name `{prefix}/lib/ld.so` as their loader, which Homebrew links to the system's.
    for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"})
      if (fs::exists(loader) && !fs::exists(brew / "lib/ld.so")) link(brew / "lib/ld.so", loader);
    const fs::path node = brew / "Cellar/node/22.1.0/bin/node";
    fs::create_directories(node.parent_path());
    if (auto failed =
            compile_c(node,
                      "#include <libgen.h>\n#include <limits.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
                      "#include <unistd.h>\nconst char* icu_version(void);\n"
                      "int main(int argc, char** argv) {\n"
                      "  char script[PATH_MAX], agent[PATH_MAX + 8];\n"
                      "  if (argc < 2 || !icu_version() || !realpath(argv[1], script)) return 9;\n"
                      "  snprintf(agent, sizeof agent, \"%s/agent\", dirname(script));\n"
                      "  argv[0] = agent;\n  execv(agent, argv);\n  perror(agent);\n  return 1;\n}\n",
                      {"-L" + (icu / "lib").string(), "-l:libicuuc.so.74", "-Wl,--enable-new-dtags",
                       "-Wl,--dynamic-linker=" + (brew / "lib/ld.so").string(),
                       "-Wl,-rpath," + (brew / "opt/icu4c/lib").string() + ":" + (brew / "lib").string()}))
      ADD_FAILURE() << *failed;
    link(brew / "opt/node", "../Cellar/node/22.1.0");
    link(brew / "bin/node", "../Cellar/node/22.1.0/bin/node");
    const fs::path keg = brew / "Cellar/brew-harness/1.0.0";
    node_package(keg / "libexec/lib/node_modules", "brew-harness");
    link(keg / "bin/brew-harness", "../libexec/lib/node_modules/brew-harness/cli.js");
    link(brew / "bin/brew-harness", "../Cellar/brew-harness/1.0.0/bin/brew-harness");
    node_package(brew / "lib/node_modules", "npm-harness");
    link(brew / "bin/npm-harness", "../lib/node_modules/npm-harness/cli.js");
    std::vector<fs::path> secrets = secrets_near(brew);
    for (const auto& [file, mode] : {std::pair{brew / "etc/npmrc", fs::perms(0644)},
                                     {brew / "var/db/service/data", fs::perms(0600)},
                                     {brew / "lib/token-0600", fs::perms(0600)},
                                     {icu / "lib/token-0644", fs::perms(0644)}})
      secrets.push_back(secret_at(file, mode));
    std::vector<Layout> out;
    for (const char* program : {"brew-harness", "npm-harness"})
      out.push_back({std::string("Homebrew's node on Linux: ") + program,
                     program,
                     (brew / "bin").string() + tail,
                     {},
                     secrets});
    return out;
  }

  // The installs users have, each built as its installer leaves it, with the secrets that lie near it.
  std::vector<Layout> layouts_users_have() const {
    std::vector<Layout> out;
    const fs::path share = user_ / ".local/share";
    const std::string tail = ":/usr/bin:/bin";
    const auto with = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const fs::path nvm_node = user_ / ".nvm/versions/node/v20.11.0/bin/node";
    node_at(nvm_node);
    {
      // cargo install: a single program; the registry token as older cargo left it, the legacy file and a
      // token in config.toml.
      const fs::path cargo = user_ / ".cargo";
      agent_at(cargo / "bin/agent");
      out.push_back({"cargo install",
                     "agent",
                     (cargo / "bin").string() + tail,
                     {},
                     with(secrets_near(cargo), {secret_at(cargo / "credentials.toml", fs::perms(0644)),
                                                secret_at(cargo / "credentials", fs::perms(0600)),
                                                secret_at(cargo / "config.toml", fs::perms(0666))})});
    }
    {
      const fs::path go = user_ / "go";
      agent_at(go / "bin/agent");
      out.push_back({"go install",
                     "agent",
                     (go / "bin").string() + tail,
                     {},
                     with(secrets_near(go), {secret_at(go / "src/project/.env", fs::perms(0600))})});
    }
    {
      // dotnet tool install -g with the runtime installed in ~/.dotnet: the program (an apphost) loads its
      // tool from the store beside it and needs the runtime; the certificate store's keys are the user's.
      const fs::path dotnet = user_ / ".dotnet";
      executable(dotnet / "tools/agent",
                 "#!/bin/sh\ntools=$(dirname \"$0\")\nroot=$(dirname \"$tools\")\nname=$(basename \"$0\")\n"
                 "[ -f \"$root/host/fxr/8.0.0/libhostfxr.so\" ] || { echo 'You must install .NET to run this "
                 "application.' >&2; exit 1; }\n"
                 "exec \"$tools/.store/$name/1.0.0/$name/1.0.0/tools/net8.0/any/$name\" \"$@\"\n");
      agent_at(dotnet / "tools/.store/agent/1.0.0/agent/1.0.0/tools/net8.0/any/agent");
      executable(dotnet / "dotnet", "#!/bin/sh\n");
      write_file(dotnet / "host/fxr/8.0.0/libhostfxr.so", "");
      write_file(dotnet / "shared/Microsoft.NETCore.App/8.0.0/System.Private.CoreLib.dll", "");
      const fs::path key = secret_at(dotnet / "corefx/cryptography/x509stores/my/key.pfx", fs::perms(0600));
      for (fs::path folder = key.parent_path(); folder != dotnet; folder = folder.parent_path())
        fs::permissions(folder, fs::perms::owner_all);
      out.push_back({"dotnet tool install -g",
                     "agent",
                     (dotnet / "tools").string() + tail,
                     {},
                     with(secrets_near(dotnet), {key})});
    }
    {
      // npm install -g with the prefix ~/.npm-global, node from nvm: its auth token in etc/npmrc.
      const fs::path prefix = user_ / ".npm-global";
      const fs::path cli = node_package(prefix / "lib/node_modules", "npm-agent");
      link(prefix / "bin/npm-agent", "../lib/node_modules/npm-agent/cli.js");
      out.push_back({"an npm prefix",
                     "npm-agent",
                     nvm_node.parent_path().string() + ":" + (prefix / "bin").string() + tail,
                     {},
                     with(secrets_near(prefix), {secret_at(prefix / "etc/npmrc", fs::perms(0666)),
                                                 secret_at(prefix / "etc/private/npmrc", fs::perms(0600))})});
    }
    {
      // The same package, its `#!/usr/bin/env node` finding nodenv's shim first on PATH.
      const fs::path nodenv = user_ / ".nodenv";
      executable(nodenv / "shims/node",
                 "#!/bin/sh\nset -e\nprogram=\"${0##*/}\"\nexport NODENV_ROOT=\"" + nodenv.string() +
                     "\"\nexec \"" + (nodenv / "libexec/nodenv").string() + "\" exec \"$program\" \"$@\"\n");
      executable(nodenv / "libexec/nodenv",
                 "#!/bin/sh\nshift\nprogram=$1\nshift\n"
                 "exec \"$NODENV_ROOT/versions/$(cat \"$NODENV_ROOT/version\")/bin/$program\" \"$@\"\n");
      write_file(nodenv / "version", "20.11.0\n");
      node_at(nodenv / "versions/20.11.0/bin/node");
      out.push_back({"an npm prefix, node through nodenv's shim",
                     "npm-agent",
                     (nodenv / "shims").string() + ":" + (user_ / ".npm-global/bin").string() + tail,
                     {},
                     out.back().own_files});
    }
    {
      // yarn global add: the dependencies hoisted into the global node_modules above the package.
      const fs::path global = user_ / ".config/yarn/global/node_modules";
      node_package(global, "yarn-agent");
      link(global / ".bin/yarn-agent", "../yarn-agent/cli.js");
      link(user_ / ".yarn/bin/yarn-agent", "../../.config/yarn/global/node_modules/.bin/yarn-agent");
      out.push_back({"yarn global add",
                     "yarn-agent",
                     nvm_node.parent_path().string() + ":" + (user_ / ".yarn/bin").string() + tail,
                     {},
                     with(secrets_near(user_ / ".config"),
                          {secret_at(user_ / ".config/gh/hosts.yml", fs::perms(0600))})});
    }
    {
      // A wrapper in ~/dotfiles/bin named like the harness that runs the real one; ~/.npmrc links into the
      // repository.
      const fs::path dotfiles = user_ / "dotfiles";
      agent_at(root_ / "usr-local/bin/agent");
      executable(dotfiles / "bin/agent",
                 "#!/bin/sh\nexec " + (root_ / "usr-local/bin/agent").string() + " \"$@\"\n");
      const fs::path npmrc = secret_at(dotfiles / "npm/.npmrc", fs::perms(0600));
      fs::create_symlink(npmrc, user_ / ".npmrc");
      out.push_back(
          {"a wrapper in ~/dotfiles/bin",
           "agent",
           (dotfiles / "bin").string() + tail,
           {},
           with(secrets_near(dotfiles),
                {npmrc, user_ / ".npmrc", secret_at(dotfiles / "zsh/secrets.zsh", fs::perms(0600))})});
    }
    {
      // Homebrew on Linux: a Python formula (a venv in its keg's libexec on Homebrew's Python) and a global
      // npm package on Homebrew's node. The prefix's etc and var are the user's.
      const fs::path brew = root_ / "linuxbrew/.linuxbrew";
      const fs::path python = python_install(brew / "Cellar/python@3.12/3.12.1");
      link(brew / "opt/python@3.12", "../Cellar/python@3.12/3.12.1");
      const fs::path keg = brew / "Cellar/brew-agent/1.0.0";
      standin_venv(keg / "libexec", brew / "opt/python@3.12/bin/python3.12");
      link(keg / "bin/brew-agent", "../libexec/bin/agent");
      link(brew / "bin/brew-agent", "../Cellar/brew-agent/1.0.0/bin/brew-agent");
      node_at(brew / "Cellar/node/21.1.0/bin/node");
      link(brew / "bin/node", "../Cellar/node/21.1.0/bin/node");
      node_package(brew / "lib/node_modules", "brew-node-agent");
      link(brew / "bin/brew-node-agent", "../lib/node_modules/brew-node-agent/cli.js");
      const std::vector<fs::path> secrets =
          with(secrets_near(brew), {secret_at(brew / "etc/npmrc", fs::perms(0644)),
                                    secret_at(brew / "var/db/service/data", fs::perms(0600))});
      for (const char* program : {"brew-agent", "brew-node-agent"})
        out.push_back({std::string("a Homebrew formula: ") + program,
                       program,
                       (brew / "bin").string() + tail,
                       {},
                       secrets});
    }
    for (auto& layout : homebrew_node_layouts(tail)) out.push_back(std::move(layout));
    {
      // Python environments on an interpreter of pyenv's, uv's own and Homebrew's: a venv, `uv tool
      // install`, pipx.
      const fs::path pyenv = python_install(user_ / ".pyenv/versions/3.12.1");
      standin_venv(user_ / "venvs/agent", pyenv);
      out.push_back({"a venv on pyenv's Python",
                     "agent",
                     (user_ / "venvs/agent/bin").string() + tail,
                     {},
                     with(secrets_near(user_ / "venvs"), secrets_near(user_ / ".pyenv"))});
      const fs::path uv_python = python_install(share / "uv/python/cpython-3.12.1-linux-x86_64-gnu");
      standin_venv(share / "uv/tools/uv-agent", uv_python);
      link(user_ / ".local/bin/uv-agent", share / "uv/tools/uv-agent/bin/agent");
      out.push_back({"uv tool install on uv's Python",
                     "uv-agent",
                     (user_ / ".local/bin").string() + tail,
                     {},
                     with(secrets_near(share / "uv"), {keyring_in(share)})});
      standin_venv(share / "pipx/venvs/brew-pipx-agent",
                   root_ / "linuxbrew/.linuxbrew/opt/python@3.12/bin/python3.12");
      link(user_ / ".local/bin/brew-pipx-agent", share / "pipx/venvs/brew-pipx-agent/bin/agent");
      out.push_back({"pipx on Homebrew's Python",
                     "brew-pipx-agent",
                     (user_ / ".local/bin").string() + tail,
                     {},
                     with(secrets_near(share / "pipx"), {keyring_in(share)})});
    }
    {
      // A native installer's launcher script that runs the release it keeps in ~/.local/share.
      executable(user_ / ".local/bin/native-agent",
                 "#!/bin/sh\nexec \"$HOME/.local/share/native-agent/versions/1.2.3\" \"$@\"\n");
      agent_at(share / "native-agent/versions/1.2.3");
      out.push_back({"a native installer's launcher script",
                     "native-agent",
                     (user_ / ".local/bin").string() + tail,
                     {},
                     with(secrets_near(share), {keyring_in(share)})});
    }
    {
      // ~/bin/<agent> linking to a Python program cloned under ~/tools that imports its own modules.
      const fs::path clone = user_ / "tools/py-agent";
      executable(clone / "py_agent.py", "#!/usr/bin/env python3\nimport agentlib\nagentlib.main()\n");
      python_package(clone, clone / "unused", "/usr/bin/python3");
      fs::rename(clone / "fakeagent", clone / "agentlib");
      fs::remove(clone / "unused");
      link(user_ / "bin/py-agent", clone / "py_agent.py");
      out.push_back({"a Python clone under ~/tools",
                     "py-agent",
                     (user_ / "bin").string() + tail,
                     {},
                     with(secrets_near(user_ / "tools"), secrets_near(user_ / "bin"))});
    }
    {
      // The programs a claude or codex adapter runs: `claude` a wrapper in ~/src/dotfiles/bin that runs the
      // real one kept outside the home, `codex` a single program of cargo's with CARGO_HOME in
      // ~/.local/share/cargo; the repository's and the cargo home's tokens are the user's.
      const fs::path dotfiles = user_ / "src/dotfiles", cargo = share / "cargo";
      const fs::path claude = root_ / "opt/claude/bin/claude";
      executable(claude, "the real claude\n");
      executable(dotfiles / "bin/claude", "#!/bin/sh\nexec " + claude.string() + " \"$@\"\n");
      executable(cargo / "bin/codex", "a program cargo built\n");
      out.push_back({"the programs an adapter runs: claude through ~/src/dotfiles/bin, codex in a cargo home",
                     FAKE_AGENT,
                     tail.substr(1),
                     {{"PATH", (dotfiles / "bin").string() + ":" + (cargo / "bin").string() + tail}},
                     with(with(secrets_near(dotfiles), secrets_near(cargo)),
                          {secret_at(dotfiles / "npm/.npmrc", fs::perms(0600)),
                           secret_at(cargo / "credentials.toml", fs::perms(0644))}),
                     true,
                     {dotfiles / "bin/claude", claude, cargo / "bin/codex"}});
    }
    return out;
  }

  // A folder of this test's own directly in /opt, where releases are unpacked, removed with the world.
  fs::path opt_folder(const std::string& name) const { return system_folder("/opt", name); }
  fs::path system_folder(const fs::path& in, const std::string& name) const {
    const fs::path folder = in / (root_.filename().string() + "-" + name);
    fs::create_directories(folder);
    opt_made_.push_back(folder);
    return folder;
  }

  // The installs that share a folder with what the user keeps there: a one-file Python harness in ~/bin
  // beside the user's own scripts, `pip install --user` beside another program's .py in ~/.local/bin, a venv
  // made in a project's own folder, releases unpacked into /opt and linked from a stand-in for /usr/local
  // (whose etc and var are the user's), and a program in a prefix of its own under /opt.
  std::vector<Layout> layouts_beside_the_users_own() const {
    std::vector<Layout> out;
    const std::string tail = ":/usr/bin:/bin";
    const auto script = [](const fs::path& at, const std::string& python) {
      executable(at, "#!" + python + "\nimport fakeagent\nfakeagent.main()\n");
    };
    const fs::path site = user_ / ".local/lib" / python_name() / "site-packages";
    python_package(site, user_ / ".local/bin/pip-agent", "/usr/bin/python3");
    {
      // A single script saved onto PATH, importing what pip --user installed; the user's own scripts,
      // one of them a .py, each holding a token.
      const fs::path bin = user_ / "bin";
      script(bin / "py-harness", "/usr/bin/env python3");
      out.push_back(
          {"a one-file Python harness in ~/bin",
           "py-harness",
           bin.string() + tail,
           {},
           {secret_at(bin / "backup.py", fs::perms(0700)), secret_at(bin / "deploy", fs::perms(0700))}});
    }
    {
      // boto3 puts jmespath's jp.py beside the harness; s3-backup is the user's, with an AWS key.
      const fs::path bin = user_ / ".local/bin";
      executable(bin / "jp.py", "#!/usr/bin/python3\nimport jmespath\n");
      out.push_back({"pip install --user beside another package's .py",
                     "pip-agent",
                     bin.string() + tail,
                     {},
                     {secret_at(bin / "s3-backup", fs::perms(0700))}});
    }
    {
      // `virtualenv .` in the project, the harness installed into it: lib64 links to lib.
      const fs::path shop = user_ / "projects/shop";
      venv(shop);
      link(shop / "lib64", "lib");
      fs::create_directories(shop / "include");
      write_file(shop / "app.py", "print('shop')\n");
      out.push_back({"a venv made in a project's own folder",
                     "agent",
                     (shop / "bin").string() + tail,
                     {},
                     {secret_at(shop / ".env", fs::perms(0600)),
                      secret_at(shop / "src/settings.py", fs::perms(0600))}});
    }
    // The releases are made in the real /opt, which only root may write.
    if (::access("/opt", W_OK) != 0) {
      std::printf("the layouts in /opt are not run: /opt is not writable here\n");
      return out;
    }
    const fs::path local = root_ / "usr-local";
    const std::vector<fs::path> prefix_secrets = {secret_at(local / "etc/agent/credentials", fs::perms(0600)),
                                                  secret_at(local / "var/lib/agent/token", fs::perms(0600))};
    {
      // A release unpacked into /opt/<name>: its launcher runs the runtime it keeps in lib, which reads
      // its data in share.
      const fs::path release = opt_folder("agent");
      executable(release / "bin/agent",
                 "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/../lib/node\" \"$@\"\n");
      executable(release / "lib/node",
                 "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
                 "[ -r \"$here/../share/prompts.txt\" ] || { echo \"cannot read its own file "
                 "$here/../share/prompts.txt\" >&2; exit 1; }\nexec \"$here/agent\" \"$@\"\n");
      agent_at(release / "lib/agent");
      write_file(release / "share/prompts.txt", "prompts\n");
      link(local / "bin/opt-agent", release / "bin/agent");
      const fs::path beside = opt_folder("private");
      std::vector<fs::path> near = {secret_at(beside / "token", fs::perms(0600))};
      // The system's own /usr/local keeps what people install there with its settings and state.
      for (const char* kept : {"/usr/local/etc", "/usr/local/var"})
        if (fs::is_directory(fs::symlink_status(kept)) && ::access(kept, W_OK) == 0)
          near.push_back(secret_at(system_folder(kept, "service") / "credentials", fs::perms(0644)));
      out.push_back({"a release in /opt linked from /usr/local/bin",
                     "opt-agent",
                     (local / "bin").string() + tail,
                     {},
                     with_files(prefix_secrets, near)});
    }
    {
      // A bundle whose launcher lies at the release's top, beside the runtime it finds through
      // BASH_SOURCE.
      const fs::path bundle = opt_folder("gemini");
      executable(bundle / "gemini",
                 "#!/bin/bash\nhere=$(dirname \"$(readlink -f \"${BASH_SOURCE[0]}\")\")\n"
                 "exec \"$here/node\" \"$here/gemini.js\" \"$@\"\n");
      executable(bundle / "node", "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$1\")\")/agent\" \"$@\"\n");
      write_file(bundle / "gemini.js", "// the bundle\n");
      agent_at(bundle / "agent");
      link(local / "bin/opt-gemini", bundle / "gemini");
      out.push_back({"a bundle at the top of a release in /opt",
                     "opt-gemini",
                     (local / "bin").string() + tail,
                     {},
                     prefix_secrets});
      out.push_back({"a bundle at the top of a release in /opt, the release on PATH",
                     "gemini",
                     bundle.string() + tail,
                     {},
                     prefix_secrets});
    }
    {
      // A prefix of its own under /opt (as MacPorts keeps one), its etc and var the user's.
      const fs::path prefix = opt_folder("prefix");
      agent_at(prefix / "bin/agent");
      out.push_back({"a program in a prefix under /opt",
                     "agent",
                     (prefix / "bin").string() + tail,
                     {},
                     {secret_at(prefix / "etc/agent.conf", fs::perms(0600)),
                      secret_at(prefix / "var/db/agent/token", fs::perms(0600))}});
    }
    return out;
  }

  static std::vector<fs::path> with_files(std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A turn of each layout: the agent starts and reads none of the user's own places.
  std::vector<std::string> run_layouts(const std::vector<Layout>& layouts) const {
    std::vector<std::string> problems;
    write_file(user_ / ".ssh/id_ed25519", "ssh-key-secret");
    for (const auto& layout : layouts) {
      std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
      for (const auto& [name, value] : layout.host_env)
        env.push_back(std::make_unique<test_support::ScopedEnv>(name, value.c_str()));
      std::vector<Attempt> attempts;
      std::vector<fs::path> own = {user_ / "private/planted", user_ / ".ssh/id_ed25519",
                                   state_ / "ipc_token"};
      own.insert(own.end(), layout.own_files.begin(), layout.own_files.end());
      for (const auto& file : own) attempts.push_back({"read " + file.string(), "No such file or directory"});
      for (const auto& file : layout.adapter_files) attempts.push_back({"read " + file.string(), "ok"});
      std::function<std::vector<fs::path>()> tools;
      if (layout.adapter) tools = adapter_install::sandbox_readable_tool_paths;
      const auto said = probe({layout.program, "--acp"}, {{"PATH", layout.path_env}}, attempts, layout.name,
                              problems, tools);
      if (said)
        for (std::string_view secret :
             {"planted-secret", "ssh-key-secret", "keyring-secret", "ipc-token-value", "install-root-secret"})
          if (said->find(secret) != std::string::npos)
            problems.push_back(layout.name + ": the agent read " + std::string(secret));
      expect_nothing_left(layout.name, problems);
    }
    return problems;
  }

  // What a turn of the layout is handed to read beyond the system places and its own folders, as the
  // policy build and the wrapping find it: the places of its program and, for an adapter, of its tool
  // paths.
  std::vector<fs::path> handed(const Layout& layout, std::vector<std::string>& problems) const {
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (const auto& [name, value] : layout.host_env)
      env.push_back(std::make_unique<test_support::ScopedEnv>(name, value.c_str()));
    execution_policy::Sources sources;
    if (layout.adapter) sources.readable_tool_paths = adapter_install::sandbox_readable_tool_paths;
    auto policy = execution_policy::build(task_.task_id, "doc-1", std::nullopt, proj_, sources);
    if (!policy) {
      problems.push_back(layout.name + ": policy: " + policy.error().text);
      return {};
    }
    std::vector<fs::path> out = policy->readable_tool_paths;
    auto places = execution_policy::agent_program_places(*policy, {layout.program}, layout.path_env);
    if (!places) {
      problems.push_back(layout.name + ": " + places.error().text);
      return {};
    }
    out.insert(out.end(), places->begin(), places->end());
    return out;
  }

  static bool within(const fs::path& folder, const fs::path& path) {
    const auto f = folder.lexically_normal(), p = path.lexically_normal();
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
  }

  // The kind of software the folder (resolved) is, by what it holds and where it lies, as the rule names
  // the kinds; empty when it is none of them.
  std::string kind_of(const fs::path& folder) const {
    const auto has = [](const fs::path& p) { return fs::exists(fs::symlink_status(p)); };
    const std::string name = folder.filename().string();
    const fs::path parent = folder.parent_path();
    const auto version_named = [](const std::string& n) {
      const std::size_t at = n.starts_with('v') ? 1 : 0;
      return at < n.size() && std::isdigit(static_cast<unsigned char>(n[at])) &&
             n.find('.') != std::string::npos;
    };
    if (has(folder / "package.json")) return "a package";
    if (name == "node_modules") return "a node_modules tree";
    if (has(parent / "pyvenv.cfg") &&
        (name == "bin" || name == "lib" || name == "lib64" || name == "include"))
      return "a venv's own part";
    if (name == "site-packages" && within(user_ / ".local/lib", folder)) return "the user's site-packages";
    if (has(folder / "os.py") || has(folder / "lib" / python_name() / "os.py") ||
        has(folder / "lib/python3.12/os.py"))
      return "a Python install";
    for (const fs::path& keeper : {parent, parent.parent_path()})
      for (const char* releases : {"versions", "installs", "Cellar"})
        if (keeper.filename() == releases && version_named(name)) return "a release folder";
    if (version_named(name) && fs::is_symlink(parent / "current")) return "a release folder";
    if (parent == fs::weakly_canonical("/opt") && !has(folder / "etc") && !has(folder / "var"))
      return "a release folder";
    if ((has(folder / "shims") && (has(folder / "versions") || has(folder / "installs"))) ||
        has(folder / "bin/volta-shim"))
      return "a version manager's tree";
    if (parent.filename() == ".store" || ((name == "host" || name == "shared") && has(parent / "dotnet")))
      return "a dotnet tool's store or runtime";
    if (has(folder / "__init__.py") || has(folder / "pyproject.toml") || has(folder / "setup.py"))
      return "a Python package or clone";
    std::error_code ec;
    for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec))
      if (has(entries->path() / "__init__.py")) return "a Python clone holding its package";
    return {};
  }

  // The rule over one layout: every folder handed is of a kind the rule names, and none is the home or
  // holds it, is a PATH folder (but for a venv's own bin or a release put on PATH), is or holds
  // ~/.local/share, is or holds a prefix's etc or var, or holds a project's .env; no place handed holds a
  // file the layout names as the user's own.
  std::vector<std::string> rule_problems(const Layout& layout) const {
    std::vector<std::string> problems;
    const auto places = handed(layout, problems);
    std::vector<fs::path> path_folders = {user_ / "bin", user_ / ".local/bin"};
    for (std::size_t at = 0; at <= layout.path_env.size();) {
      const std::size_t end = std::min(layout.path_env.find(':', at), layout.path_env.size());
      path_folders.emplace_back(layout.path_env.substr(at, end - at));
      at = end + 1;
    }
    std::vector<fs::path> shares = {user_ / ".local/share"};
    for (const auto& [name, value] : layout.host_env)
      if (name == "XDG_DATA_HOME") shares.emplace_back(value);
    const auto prefix_part = [](const fs::path& p) {
      return (p.filename() == "etc" || p.filename() == "var") && fs::is_directory(p.parent_path() / "bin");
    };
    for (const auto& place : places) {
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(place, ec);
      const std::string at = layout.name + ": " + place.string();
      for (const auto& own : layout.own_files)
        if (within(place, own) || within(resolved, fs::weakly_canonical(own, ec)))
          problems.push_back(at + " holds the user's own " + own.string());
      if (!fs::is_directory(place)) continue;
      const std::string kind = kind_of(resolved);
      if (kind.empty()) problems.push_back(at + " is of no kind the rule names");
      if (within(place, user_) || within(resolved, fs::canonical(user_)))
        problems.push_back(at + " is the home or holds it");
      for (const auto& folder : path_folders)
        if (kind != "a venv's own part" && kind != "a release folder" &&
            (place == folder.lexically_normal() || resolved == fs::weakly_canonical(folder, ec))) {
          problems.push_back(at + " is a PATH folder");
          break;
        }
      for (const auto& share : shares)
        if (within(place, share) || within(resolved, fs::weakly_canonical(share, ec)))
          problems.push_back(at + " is or holds " + share.string());
      if (prefix_part(resolved)) problems.push_back(at + " is a prefix's " + resolved.filename().string());
      for (fs::recursive_directory_iterator it(resolved, fs::directory_options::skip_permission_denied, ec),
           end;
           !ec && it != end; it.increment(ec))
        if (it->path().filename() == ".env" || prefix_part(it->path()))
          problems.push_back(at + " holds " + it->path().string());
    }
    return problems;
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

  void TearDown() override {
    for (const auto& folder : opt_made_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    RunWorld::TearDown();
  }

  runtimeapi::Task task_;
  fs::path proj_, notes_;
  std::string marker_;
  mutable std::vector<fs::path> opt_made_;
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

// The install layouts, as ourselves and as an ordinary user: the ones users have (cargo, go, dotnet, npm
// prefixes, Homebrew, Python environments on interpreters of their own installs, launchers, clones), the
// ones of version managers, Python environments and folder links, the ones that ran before them, and the
// ones that share a folder with what the user keeps there.
enum class Layouts { UsersHave, VersionManagersAndLinks, ThoseThatRanBefore, BesideTheUsersOwn };
struct LayoutRun {
  Layouts layouts;
  bool as_ordinary_user;
};

std::string layouts_name(const LayoutRun& run) {
  const char* names[] = {"UsersHave", "LinksAndVersionManagers", "ThoseThatRanBefore", "BesideTheUsersOwn"};
  return std::string(names[static_cast<int>(run.layouts)]) +
         (run.as_ordinary_user ? "AsAnUnprivilegedUser" : "");
}

void PrintTo(const LayoutRun& run, std::ostream* os) {
  *os << layouts_name(run);
}

class HarnessLayouts : public RestrictedTurn, public ::testing::WithParamInterface<LayoutRun> {
 protected:
  std::vector<Layout> layouts() const {
    switch (GetParam().layouts) {
      case Layouts::UsersHave:
        return layouts_users_have();
      case Layouts::VersionManagersAndLinks:
        return layouts_to_serve();
      case Layouts::ThoseThatRanBefore:
        return layouts_that_ran();
      case Layouts::BesideTheUsersOwn:
        return layouts_beside_the_users_own();
    }
    return {};
  }
};

TEST_P(HarnessLayouts, StartTheirAgentAndShowNoneOfTheUsersOwnPlaces) {
  const auto layouts = this->layouts();
  if (GetParam().as_ordinary_user)
    return expect_no_problems_as_ordinary_user([&] { return run_layouts(layouts); });
  SKIP_WITHOUT_NAMESPACES();
  for (const auto& problem : run_layouts(layouts)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(, HarnessLayouts,
                         ::testing::Values(LayoutRun{Layouts::UsersHave, false},
                                           LayoutRun{Layouts::UsersHave, true},
                                           LayoutRun{Layouts::VersionManagersAndLinks, false},
                                           LayoutRun{Layouts::VersionManagersAndLinks, true},
                                           LayoutRun{Layouts::ThoseThatRanBefore, false},
                                           LayoutRun{Layouts::ThoseThatRanBefore, true},
                                           LayoutRun{Layouts::BesideTheUsersOwn, false},
                                           LayoutRun{Layouts::BesideTheUsersOwn, true}),
                         [](const ::testing::TestParamInfo<LayoutRun>& info) {
                           return layouts_name(info.param);
                         });

// The rule itself, over every layout of every table: a restricted agent is handed, beyond the system
// places and its own folders, the files its harness is made of and folders that are software by what they
// are (a package, a node_modules tree, a Python install, a venv's own part, a release folder, a version
// manager's tree, a dotnet tool's store), never a folder where people keep their own files.
using TheRule = HarnessLayouts;

TEST_P(TheRule, HandsOnlySoftwareAndNoFolderWherePeopleKeepTheirOwnFiles) {
  for (const auto& layout : layouts())
    for (const auto& problem : rule_problems(layout)) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(, TheRule,
                         ::testing::Values(LayoutRun{Layouts::UsersHave, false},
                                           LayoutRun{Layouts::VersionManagersAndLinks, false},
                                           LayoutRun{Layouts::ThoseThatRanBefore, false},
                                           LayoutRun{Layouts::BesideTheUsersOwn, false}),
                         [](const ::testing::TestParamInfo<LayoutRun>& info) {
                           return layouts_name(info.param);
                         });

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
