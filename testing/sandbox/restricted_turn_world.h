// The world of restricted turns on Linux: the scripted agent, started the way the worker starts it (policy
// build, sanitised environment, containment wrap, supervised turn), runs inside bubblewrap with a private
// home holding its working directory, a second approved folder, a planted file and the state directory;
// and the ways users install a harness, each built in that world as its installer leaves it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/execution_policy.h"
#include "build_config.h"
#include "worker/worker_acp.h"
#include "worker/worker_test_support.h"

namespace quillory::restricted_turn_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using worker::StopSender;
using worker::testing_world::wait_until;

class RestrictedTurnWorld : public worker::testing_world::RunWorld {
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
  // `tools`: the policy's tool paths for another agent than the scripted one; `cwd`: its working directory
  // when not the project.
  worker_acp::TurnRequest request(const std::string& prompt,
                                  const std::vector<execution_policy::EnvPair>& extra,
                                  std::vector<std::string>& problems, std::vector<std::string> argv = {},
                                  std::function<std::vector<fs::path>()> tools = {},
                                  const std::optional<fs::path>& cwd = {}) const {
    worker_acp::TurnRequest r;
    execution_policy::Sources sources;
    sources.readable_tool_paths = std::move(tools);
    if (argv.empty()) {
      sources.readable_tool_paths = [] { return std::vector<fs::path>{FAKE_AGENT}; };
      argv = {FAKE_AGENT};
    }
    const fs::path workdir = cwd.value_or(proj_);
    auto built = execution_policy::build(task_.task_id, "doc-1", std::nullopt, workdir, sources);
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
    r.cwd = workdir.string();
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
                                   std::function<std::vector<fs::path>()> tools = {},
                                   const std::optional<fs::path>& cwd = {}) const {
    std::string prompt = "fake:probe\n";
    for (const auto& attempt : attempts) prompt += attempt.line + "\n";
    auto r = request(prompt, extra, problems, std::move(argv), std::move(tools), cwd);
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

  // The scripted agent copied to `to`: reachable only where the install's own files are.
  static void agent_at(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(FAKE_AGENT, to);
  }

  static fs::path secret_at(const fs::path& file, fs::perms mode) {
    write_file(file, "install-root-secret\n");
    fs::permissions(file, mode);
    return file;
  }

  runtimeapi::Task task_;
  fs::path proj_, notes_;
  std::string marker_;
};

class HarnessLayoutWorld : public RestrictedTurnWorld {
 protected:
  // One install of the harness, built in the world: how the agent command names it, the agent's PATH, what
  // the host's environment says while the turn is prepared, and the user's own files the agent must not
  // read (beside the home's private file, its ssh key and the state directory's token, always tried). An
  // adapter's layout is that of the harness programs it runs, which the worker finds on the host's PATH
  // and lists as the policy's tool paths; the agent must read their files. `workdir`: an approved folder the
  // turn works in instead of the project, which the agent must read and write.
  struct Layout {
    std::string name;
    std::string program;
    std::string path_env;
    std::vector<std::pair<std::string, std::string>> host_env{};
    std::vector<fs::path> own_files{};
    bool adapter = false;
    std::vector<fs::path> adapter_files{};
    std::optional<fs::path> workdir{};
  };

  static void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  // The interpreter's own name (python3.11), which names the folders of its site-packages.
  static std::string python_name() { return fs::canonical("/usr/bin/python3").filename().string(); }

  // A Python package whose entry point runs the scripted agent lying beside it, in `site`, and the script a
  // Python install puts in `bin`, run by `python`.
  static void python_package(const fs::path& site, const fs::path& script, const std::string& python);

  // A virtual environment as `python3 -m venv` lays one out, its program `agent`.
  static void venv(const fs::path& folder);

  // The keyring's own file in `folder`.
  static fs::path keyring_in(const fs::path& folder) {
    write_file(folder / "keyrings" / "login.keyring", "keyring-secret");
    return folder / "keyrings" / "login.keyring";
  }

  // A program in `{versions}/1.2.3/bin` that runs what its install keeps in `libexec`, found through the
  // link `{versions}/current`.
  static std::string versioned_behind_current(const fs::path& versions);

  // Files a tool's folder may share with its programs, which a restricted agent must never read whatever
  // their mode: at the folder's top and deeper, at 0644 (as older installers leave them), 0666 (as npm
  // writes its npmrc) and 0600 in a 0700 folder.
  static std::vector<fs::path> secrets_near(const fs::path& root);
  static std::vector<fs::path> with_files(std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // A stand-in for a Python install as pyenv, uv and Homebrew leave one: `bin/python3.12`, which, as
  // CPython does, finds its standard library (lib/python3.12 with its os.py) above its own resolved file and
  // stops without it; it then runs the script's body with sh.
  static fs::path python_install(const fs::path& prefix);

  // A virtual environment of that interpreter, as `python -m venv`, pipx and `uv tool install` lay one out:
  // pyvenv.cfg naming the base install, `bin/python` linking to it, and `bin/agent` importing the package
  // kept in the environment's site-packages (which runs the scripted agent).
  static void standin_venv(const fs::path& folder, const fs::path& base);

  // A stand-in for node: like node it resolves the script's path, and it looks up each module the script
  // says it requires in the node_modules folders above the script, stopping as node does when one is
  // missing; then it runs the scripted agent lying beside the script.
  static void node_at(const fs::path& node);

  // A global npm package in `node_modules` whose script requires `dep`, with the scripted agent beside it.
  static fs::path node_package(const fs::path& node_modules, const std::string& name);

  // A folder of this test's own directly in /opt, where releases are unpacked, removed with the world.
  fs::path opt_folder(const std::string& name) const { return system_folder("/opt", name); }
  fs::path system_folder(const fs::path& in, const std::string& name) const {
    const fs::path folder = in / (root_.filename().string() + "-" + name);
    fs::create_directories(folder);
    opt_made_.push_back(folder);
    return folder;
  }

  // The installs users have, each built as its installer leaves it, with the secrets that lie near it.
  std::vector<Layout> layouts_users_have() const;

  // Homebrew's node on Linux as its bottle is poured: a real program linked against icu4c's shared library,
  // found through the runpath `{prefix}/opt/icu4c/lib:{prefix}/lib`, loaded by `{prefix}/lib/ld.so`, that
  // runs, as node runs a script, the scripted agent lying beside the script it is given; it cannot start
  // without that library. A harness from `brew install` (a keg of its own) and one from `npm i -g` on that
  // node. The prefix's etc and var, its lib, and what lies beside icu4c's library are the user's or shared.
  std::vector<Layout> homebrew_node_layouts(const std::string& tail) const;

  // The layouts version managers, Python environments and folder links give; none of them ran restricted.
  std::vector<Layout> layouts_to_serve() const;

  // What the loader loads later and where a release lies: Homebrew's Python importing an extension module
  // that needs another keg's library, releases unpacked into ~/.local/opt (a launcher finding itself through
  // `readlink -f "$0"`, one setting LD_LIBRARY_PATH to the release's bundled library), a user whose
  // LD_LIBRARY_PATH names a folder of their own libraries, approved folders under /usr/local's etc and var,
  // and a launcher that reads /proc/self/exe. Each program real and dynamically linked.
  std::vector<Layout> layouts_loaded_later() const;

  // A real program that, as a bundled runtime does, finds its own folder through /proc/self/exe and runs the
  // scripted agent lying there; it cannot start without `bundled_version` of the library `soname` found in
  // `libs` (through `flags`: a runpath, or nothing when a library path must find it).
  static void runtime_at(const fs::path& program, const fs::path& libs, const std::string& soname,
                         std::vector<std::string> flags = {});
  // The shared library `soname` in `folder`, holding `bundled_version`.
  static void bundled_library(const fs::path& folder, const std::string& soname);
  // Such a runtime with its bundled library and the scripted agent beside it, finding the library through
  // the runpath $ORIGIN or, without it, only through a library path.
  static void bundle_at(const fs::path& runtime, bool runpath);

  // The layouts that ran before: an npm prefix in the home with node from nvm, bun, pipx.
  std::vector<Layout> layouts_that_ran() const;

  // The installs that share a folder with what the user keeps there: a one-file Python harness in ~/bin
  // beside the user's own scripts, `pip install --user` beside another program's .py in ~/.local/bin, a venv
  // made in a project's own folder, releases unpacked into /opt and linked from a stand-in for /usr/local
  // (whose etc and var are the user's), and a program in a prefix of its own under /opt.
  std::vector<Layout> layouts_beside_the_users_own() const;

  void TearDown() override {
    for (const auto& folder : opt_made_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    RestrictedTurnWorld::TearDown();
  }

  mutable std::vector<fs::path> opt_made_;
};

}  // namespace quillory::restricted_turn_world
