// The places a restricted agent's program needs: found as the agent's PATH finds it, through its links,
// with its package, its interpreter's install and its version manager, by what each is; never the folder
// it was found in for that alone, anything an agent could write or choose, nor the home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "agent/policy_test_support.h"

namespace quillory::execution_policy {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

class AgentProgramPlaces : public testing_support::TwoRootsWorldTest {
 protected:
  void SetUp() override {
    TwoRootsWorldTest::SetUp();
    home_ = user_;
  }

  static void executable(const fs::path& file, const std::string& text) {
    write_file(file, text);
    fs::permissions(file, fs::perms::owner_all);
  }

  static void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
  }

  // A package as npm lays one out: its program in `bundle/`, not in a `bin` of its own.
  fs::path npm_package(const fs::path& folder, const std::string& first_line = "#!/usr/bin/env node") const {
    write_file(folder / "package.json", "{\"bin\": \"bundle/cli.js\"}\n");
    executable(folder / "bundle" / "cli.js", first_line + "\n");
    return folder / "bundle" / "cli.js";
  }

  fs::path node_under_nvm() const {
    const fs::path node = home_ / ".nvm/versions/node/v20.11.0/bin/node";
    executable(node, "#!/bin/sh\n");
    return node;
  }

  std::vector<fs::path> places(const std::string& program, const std::string& path_env) const {
    ExecutionPolicy p = policy(Containment::OsSandbox);
    p.agent_writable = agent_writable_;
    auto got = agent_program_places(p, {program, "--acp"}, path_env);
    if (!got) return {fs::path("refused: " + got.error().text)};
    return *got;
  }

  void TearDown() override {
    for (const auto& folder : opt_) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
    TwoRootsWorldTest::TearDown();
  }

  fs::path home_;
  std::vector<fs::path> agent_writable_;
  std::vector<fs::path> opt_;
};

TEST_F(AgentProgramPlaces, AUserNpmPrefixInTheHomeGivesTheChainThePackageAndTheInterpreter) {
  const fs::path cli = npm_package(home_ / ".local/lib/node_modules/@fake/cli");
  link(home_ / ".local/lib/node_modules/.bin/gemini", "../@fake/cli/bundle/cli.js");
  link(home_ / ".local/bin/gemini", "../lib/node_modules/.bin/gemini");
  const fs::path node = node_under_nvm();
  const std::string path_env =
      node.parent_path().string() + ":" + (home_ / ".local/bin").string() + ":/usr/bin";
  for (const std::string& program : {std::string("gemini"), (home_ / ".local/bin/gemini").string()}) {
    const auto got = places(program, path_env);
    // Neither ~/.local nor its bin: the package, the node_modules it resolves in, node's own release.
    EXPECT_EQ(got, (std::vector<fs::path>{
                       home_ / ".local/bin/gemini", home_ / ".local/lib/node_modules/.bin/gemini", cli,
                       home_ / ".local/lib/node_modules/@fake/cli", home_ / ".local/lib/node_modules", node,
                       home_ / ".nvm/versions/node/v20.11.0"}))
        << program;
  }
}

TEST_F(AgentProgramPlaces, UnderNvmTheReleaseComesAlong) {
  const fs::path prefix = home_ / ".nvm/versions/node/v20.11.0";
  const fs::path cli = npm_package(prefix / "lib/node_modules/@fake/cli");
  link(prefix / "bin/gemini", "../lib/node_modules/@fake/cli/bundle/cli.js");
  const fs::path node = node_under_nvm();
  const auto got = places("gemini", (prefix / "bin").string() + ":/usr/bin");
  EXPECT_THAT(got, Contains(prefix));
  EXPECT_THAT(got, Contains(cli));
  EXPECT_THAT(got, Contains(node));
}

// Nothing as wide as the home or holding one of the user's own places: a `bin` right inside the home, a
// prefix holding the keyring's folder (~/.local), a package.json in the home itself. A program right in a
// folder holding one of them is refused, naming it.
TEST_F(AgentProgramPlaces, NoFolderAsWideAsTheHome) {
  write_file(home_ / "package.json", "{}\n");
  executable(home_ / "bin" / "gemini", "#!/bin/sh\n");
  executable(home_ / ".local" / "bin" / "grok", "#!/bin/sh\n");
  executable(home_ / "codex", "#!/bin/sh\n");
  executable(home_ / ".local" / "share" / "agent", "#!/bin/sh\n");
  struct Case {
    fs::path program;
    std::vector<fs::path> want;
  };
  const std::string refused = "refused: os_sandbox refused: the agent's program ";
  const std::string advice =
      ", and no restricted turn shows that folder. Install the harness in a folder of its own (an npm "
      "prefix, "
      "pipx, a venv or a version manager) and put that install's program folder on PATH";
  for (const auto& c :
       {Case{home_ / "bin" / "gemini", {home_ / "bin" / "gemini"}},
        Case{home_ / ".local" / "bin" / "grok", {home_ / ".local" / "bin" / "grok"}},
        Case{home_ / "codex", {refused + "…/codex lies right in …/user, which holds the home" + advice}},
        Case{home_ / ".local" / "share" / "agent",
             {refused + "…/agent lies right in …/share, which holds the keyring folder" + advice}}}) {
    EXPECT_EQ(places(c.program.string(), "/usr/bin"), c.want) << c.program;
  }
}

// What a program is brings what it runs: a version manager's tree where it is a shim, a virtual environment,
// a shim's package tree, a release a `current` link picks; the user site-packages of a Python script's
// interpreter. Where the program was found says nothing: a single program in ~/.cargo/bin, ~/go/bin or
// ~/dotfiles/bin brings itself alone, never the folder around it nor that folder's bin.
TEST_F(AgentProgramPlaces, WhatTheProgramIsBringsWhatItRuns) {
  write_file(home_ / ".local/share/keyrings/login.keyring", "keyring");
  struct Case {
    std::string name;
    fs::path on_path;
    std::vector<fs::path> want_beyond_program;
  };
  link(home_ / "opt/agent/current", "1.2.3");
  link(home_ / ".volta/bin/agent", "volta-shim");
  executable(home_ / ".volta/bin/volta-shim", "#!/bin/sh\n");
  executable(home_ / ".asdf/shims/agent", "#!/bin/sh\n");
  fs::create_directories(home_ / ".asdf/installs/nodejs");
  write_file(home_ / ".venv/pyvenv.cfg", "home = /usr/bin\n");
  executable(home_ / ".venv/bin/agent", "#!/bin/sh\n");
  const fs::path pnpm = home_ / ".local/share/pnpm";
  executable(pnpm / "agent",
             "#!/bin/sh\nbasedir=$(dirname \"$0\")\nexec node "
             "\"$basedir/global/5/node_modules/agent/cli.js\" \"$@\"\n");
  write_file(pnpm / "global/5/node_modules/agent/cli.js", "// not executable, run by node\n");
  const std::string python = canonicalize_or_norm("/usr/bin/python3").filename().string();
  executable(home_ / ".local/bin/agent", "#!/usr/bin/python3\n");
  fs::create_directories(home_ / ".local/lib" / python / "site-packages");
  executable(home_ / "opt/agent/1.2.3/bin/agent", "#!/bin/sh\n");
  for (const char* single : {".cargo/bin/agent", "go/bin/agent", "dotfiles/bin/agent"}) {
    executable(home_ / single, "#!/bin/sh\n");
    write_file(fs::path(home_ / single).parent_path().parent_path() / "credentials.toml", "token\n");
  }
  const Case cases[] = {
      {"volta", home_ / ".volta/bin/agent", {home_ / ".volta"}},
      {"asdf", home_ / ".asdf/shims/agent", {home_ / ".asdf"}},
      {"a venv right in the home",
       home_ / ".venv/bin/agent",
       {home_ / ".venv/bin", home_ / ".venv/pyvenv.cfg"}},
      {"pnpm beside the keyring", pnpm / "agent", {pnpm / "global/5/node_modules"}},
      {"pip install --user", home_ / ".local/bin/agent", {home_ / ".local/lib" / python / "site-packages"}},
      {"a versioned install", home_ / "opt/agent/current/bin/agent", {home_ / "opt/agent/1.2.3"}},
      {"cargo", home_ / ".cargo/bin/agent", {}},
      {"go", home_ / "go/bin/agent", {}},
      {"dotfiles", home_ / "dotfiles/bin/agent", {}},
  };
  for (const auto& c : cases) {
    const auto got = places(c.on_path.filename().string(), c.on_path.parent_path().string() + ":/usr/bin");
    for (const auto& want : c.want_beyond_program) EXPECT_THAT(got, Contains(want)) << c.name;
    for (const auto& place : got) {
      EXPECT_FALSE(place == c.on_path.parent_path() && c.name != "a venv right in the home") << c.name;
      for (const char* never : {"", ".local", ".local/share", ".local/bin", ".cargo", ".cargo/bin", "go",
                                "go/bin", "dotfiles", "dotfiles/bin", "opt/agent", ".venv"})
        EXPECT_NE(place, (home_ / never).lexically_normal()) << c.name << ": " << place;
    }
  }
}

// A Python script's own folder comes along only when it is the harness's own: the script imports from it
// (a module, a package, in any of the import statement's forms), or it is a package or a clone with its
// project file. A PATH folder never does: another script there, or a project file, leaves it behind, and a
// harness importing from it is refused, naming it.
TEST_F(AgentProgramPlaces, APythonScriptsFolderComesAlongOnlyWhenItIsTheHarnesss) {
  const std::string python = "#!/usr/bin/python3\n";
  struct Case {
    std::string name;
    fs::path script;
    std::string text;
    std::vector<std::string> beside;  // files made in the script's folder
    std::string want;                 // "folder", "alone", or the refusal's start
  };
  const fs::path bin = home_ / "bin", tools = home_ / "tools";
  const Case cases[] = {
      {"a one-file harness in ~/bin beside the user's .py",
       bin / "harness",
       "import os, json\n",
       {"backup.py", "deploy"},
       "alone"},
      {"a project file in ~/bin", bin / "harness", "import os\n", {"pyproject.toml"}, "alone"},
      {"a harness importing from ~/bin",
       bin / "harness",
       "try:\n    import os, helper as h  # local\n",
       {"helper.py"},
       "refused: os_sandbox refused: the agent's program …/harness needs …/bin (the folder its modules are "
       "imported from), a folder on PATH where the user keeps programs of their own"},
      {"a clone importing its package",
       tools / "a/agent.py",
       "from agentlib.cli import main\n",
       {"agentlib/__init__.py"},
       "folder"},
      {"a clone importing an extension module",
       tools / "b/agent.py",
       "import os; import fast\n",
       {"fast.cpython-311-x86_64-linux-gnu.so"},
       "folder"},
      {"a clone with its project file", tools / "c/agent.py", "import os\n", {"setup.cfg"}, "folder"},
      {"a package's own script", tools / "d/agent.py", "import os\n", {"__init__.py"}, "folder"},
      {"a relative import and a name in a comment",
       tools / "e/agent.py",
       "from . import x\n# import other\n",
       {"x.py", "other.py", "notes.txt"},
       "alone"},
  };
  for (const auto& c : cases) {
    fs::remove_all(c.script.parent_path());
    executable(c.script, python + c.text);
    for (const auto& file : c.beside) write_file(c.script.parent_path() / file, "token\n");
    const auto got = places(c.script.string(), bin.string() + ":/usr/bin");
    if (c.want == "folder") {
      EXPECT_THAT(got, Contains(c.script.parent_path())) << c.name;
    } else if (c.want == "alone") {
      EXPECT_THAT(got, Contains(c.script)) << c.name;
      EXPECT_THAT(got, Not(Contains(c.script.parent_path()))) << c.name;
    } else {
      EXPECT_TRUE(got.size() == 1 && got[0].string().starts_with(c.want)) << c.name << ": " << got.front();
    }
  }
}

// A venv made in a project's own folder (`virtualenv .`) brings its own parts and pyvenv.cfg, never the
// project around them.
TEST_F(AgentProgramPlaces, AVenvMadeInAProjectBringsItsPartsAlone) {
  const fs::path shop = home_ / "projects/shop";
  write_file(shop / "pyvenv.cfg", "home = /usr/bin\n");
  executable(shop / "bin/agent", "#!/bin/sh\n");
  fs::create_directories(shop / "lib/python3.11/site-packages");
  fs::create_directories(shop / "include");
  link(shop / "lib64", "lib");
  write_file(shop / ".env", "token\n");
  const auto got = places("agent", (shop / "bin").string() + ":/usr/bin");
  for (const char* part : {"bin", "lib", "lib64", "include", "pyvenv.cfg"})
    EXPECT_THAT(got, Contains(shop / part)) << part;
  EXPECT_THAT(got, Not(Contains(shop)));

  // Made right in the home, its bin is ~/bin, where the user keeps programs of their own.
  write_file(home_ / "pyvenv.cfg", "home = /usr/bin\n");
  executable(home_ / "bin/agent", "#!/bin/sh\n");
  EXPECT_EQ(
      places("agent", (home_ / "bin").string() + ":/usr/bin"),
      std::vector<fs::path>{"refused: os_sandbox refused: the agent's program …/agent needs …/bin (its "
                            "virtual environment), a folder on PATH where the user keeps programs of "
                            "their own, and no restricted turn shows that folder. Install the harness in "
                            "a folder of its own (an npm prefix, pipx, a venv or a version manager) and "
                            "put that install's program folder on PATH"});
}

// A release unpacked into a folder of its own right in /opt comes along whole, found through a link
// elsewhere; a prefix kept in /opt (holding etc, var or a Cellar) never does, only the program.
TEST_F(AgentProgramPlaces, AReleaseInOptComesAlongAndAPrefixThereDoesNot) {
  if (::access("/opt", W_OK) != 0) GTEST_SKIP() << "/opt is not writable here";
  struct Case {
    std::string shared;  // what makes the folder a prefix; empty for a release
    bool whole;
  };
  for (const auto& c : {Case{"", true}, Case{"etc", false}, Case{"var", false}, Case{"Cellar", false}}) {
    const fs::path folder =
        fs::path("/opt") / (root_.filename().string() + "-" + (c.shared.empty() ? "release" : c.shared));
    opt_.push_back(folder);
    executable(folder / "bin/agent", "#!/bin/sh\n");
    if (!c.shared.empty()) fs::create_directories(folder / c.shared);
    link(home_ / "links" / c.shared / "agent", folder / "bin/agent");
    const auto got = places((home_ / "links" / c.shared / "agent").string(), "/usr/bin");
    EXPECT_EQ(std::find(got.begin(), got.end(), folder) != got.end(), c.whole) << c.shared;
    EXPECT_THAT(got, Contains(folder / "bin/agent")) << c.shared;
  }
}

// A release is known by what it is, wherever it was unpacked: a folder named for its launcher (at its top or
// in its bin) holding the runtime that launcher runs. Its launcher finds the runtime through $0 resolved
// (readlink -f, realpath, cd and pwd -P, kept in a variable or not); what the launcher names under /proc is
// no program of its own. Nothing else passes as a release: ~/.local, a tool's hidden home, a venv, a project,
// a prefix with its etc, a folder named otherwise.
TEST_F(AgentProgramPlaces, AReleaseIsKnownByWhatItIsWhereverItIsUnpacked) {
  struct Case {
    std::string name;
    fs::path launcher;  // lies in the folder's bin, or at its top
    std::string body;   // how it finds the runtime, its own folder resolved
    std::string kept;   // what else the folder holds
    bool release;
  };
  const std::string readlink = "exec \"$(dirname \"$(readlink -f \"$0\")\")/../lib/runtime\" \"$@\"\n";
  const Case cases[] = {
      {"~/.local/opt/<name>, readlink -f", home_ / ".local/opt/relagent/bin/relagent", readlink, "", true},
      {"~/apps/<name>-<version>, realpath kept in a variable", home_ / "apps/relagent-2.0/bin/relagent",
       "here=$(dirname \"$(realpath \"$0\")\")\nexec \"$here/../lib/runtime\" \"$@\"\n", "", true},
      {"a bundle at its top, cd and pwd -P", home_ / "apps/Bundle/bundle",
       "exec \"$(cd \"$(dirname \"$0\")\" && pwd -P)/lib/runtime\"\n", "", true},
      {"~/.local itself", home_ / ".local/bin/local", readlink, "", false},
      {"a tool's hidden home", home_ / ".relagent/bin/relagent", readlink, "", false},
      {"a venv", home_ / "venvs/relagent/bin/relagent", readlink, "pyvenv.cfg", false},
      {"a project", home_ / "src/relagent/bin/relagent", readlink, ".git/config", false},
      {"a prefix", home_ / "prefix/relagent/bin/relagent", readlink, "etc/relagent.conf", false},
      {"a folder named otherwise", home_ / "apps/other/bin/relagent", readlink, "", false},
  };
  for (const auto& c : cases) {
    const fs::path top = c.launcher.parent_path().filename() == "bin" ? c.launcher.parent_path().parent_path()
                                                                      : c.launcher.parent_path();
    executable(top / "lib/runtime", "#!/bin/sh\n");
    if (!c.kept.empty()) write_file(top / c.kept, "kept\n");
    executable(c.launcher, "#!/bin/sh\n[ -x /proc/self/exe ] || exit 1\n" + c.body);
    link(home_ / "links" / c.name / "agent", c.launcher.string());
    const auto got = places((home_ / "links" / c.name / "agent").string(), "/usr/bin");
    EXPECT_EQ(std::find(got.begin(), got.end(), top) != got.end(), c.release) << c.name;
    EXPECT_THAT(got, Contains(top / "lib/runtime")) << c.name;
    for (const auto& place : got) EXPECT_FALSE(detail::within("/proc", place)) << c.name << ": " << place;
  }
}

// A folder the harness needs that holds one of the user's own places (a package.json naming the program,
// right beside the keyring's files) refuses the turn in one line naming it; a package.json that names
// another program there, or lies above a dotfiles repository's wrapper, is not the program's package.
TEST_F(AgentProgramPlaces, AFolderItNeedsHoldingTheUsersOwnRefusesTheTurn) {
  const fs::path share = home_ / ".local/share";
  write_file(share / "keyrings/login.keyring", "keyring");
  executable(share / "tools/codex", "#!/bin/sh\n");
  write_file(share / "package.json", "{\"bin\": {\"codex\": \"tools/codex\"}}\n");
  EXPECT_EQ(
      places((share / "tools/codex").string(), "/usr/bin"),
      std::vector<fs::path>{"refused: os_sandbox refused: the agent's program …/codex needs …/share (the "
                            "package it belongs to), which holds the keyring folder, and no restricted "
                            "turn shows that folder. Install the harness in a folder of its own (an npm "
                            "prefix, pipx, a venv or a version manager) and put that install's program "
                            "folder on PATH"});
  write_file(share / "package.json", "{\"bin\": {\"other\": \"tools/other\"}}\n");
  EXPECT_EQ(places((share / "tools/codex").string(), "/usr/bin"),
            std::vector<fs::path>{share / "tools/codex"});
  executable(home_ / "dotfiles/bin/agent", "#!/bin/sh\n");
  write_file(home_ / "dotfiles/package.json", "{\"devDependencies\": {}}\n");
  EXPECT_EQ(places((home_ / "dotfiles/bin/agent").string(), "/usr/bin"),
            std::vector<fs::path>{home_ / "dotfiles/bin/agent"});
}

// The keyring's files lie in ~/.local/share: a harness in a `bin` there, or a stray package.json there above
// a shim, must not bring the whole of it.
TEST_F(AgentProgramPlaces, TheKeyringFolderIsNeverBrought) {
  write_file(home_ / ".local/share/keyrings/login.keyring", "keyring");
  executable(home_ / ".local/share/bin/gemini", "#!/bin/sh\n");
  EXPECT_EQ(places((home_ / ".local/share/bin/gemini").string(), "/usr/bin"),
            (std::vector<fs::path>{home_ / ".local/share/bin/gemini"}))
      << "a harness in ~/.local/share/bin";
  write_file(home_ / ".local/share/package.json", "{}\n");
  executable(home_ / ".local/share/shims/codex", "#!/bin/sh\n");
  EXPECT_EQ(places((home_ / ".local/share/shims/codex").string(), "/usr/bin"),
            (std::vector<fs::path>{home_ / ".local/share/shims/codex"}))
      << "a package.json in ~/.local/share above a shim";
}

// The keyring keeps its files in $XDG_DATA_HOME/keyrings when that is set: an npm prefix right there brings
// its package and the node_modules it resolves in, not the folder holding the keyring's.
TEST_F(AgentProgramPlaces, TheKeyringFolderUnderXdgDataHomeIsNeverBrought) {
  const fs::path data = home_ / ".xdg/data";
  write_file(data / "keyrings/login.keyring", "keyring");
  const fs::path cli = npm_package(data / "lib/node_modules/@fake/cli", "#!/bin/sh");
  link(data / "bin/gemini", "../lib/node_modules/@fake/cli/bundle/cli.js");
  const test_support::ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  const auto got = places("gemini", (data / "bin").string());
  EXPECT_THAT(got, Not(Contains(data)));
  EXPECT_THAT(got, Contains(data / "lib/node_modules/@fake/cli"));
  EXPECT_THAT(got, Contains(data / "lib/node_modules"));
}

// A harness installed with the home as its npm prefix (~/bin, ~/lib/node_modules), found on a PATH that
// reaches it through a mount showing the home under another name: of the home, of a folder above it. "Its
// package" by the `bin` folder would be the home itself; only the program's own files come along.
TEST_F(AgentProgramPlaces, AHarnessReachedThroughAMountOfTheHomeBringsOnlyItsOwnFiles) {
  npm_package(home_ / "lib/node_modules/@fake/cli");
  link(home_ / "bin/gemini", "../lib/node_modules/@fake/cli/bundle/cli.js");
  const fs::path node = node_under_nvm();
  const fs::path of_home = make_dir("mnt/home"), above = make_dir("mnt/above");
  struct Case {
    std::string name;
    fs::path home;  // the home as the PATH reaches it
  };
  const Case cases[] = {{"a mount of the home", of_home}, {"a mount of a folder above it", above / "user"}};
  expect_no_problems_with_binds({{home_, of_home}, {root_, above}}, [&](const Say& say) {
    for (const auto& c : cases) {
      const auto got = places("gemini", node.parent_path().string() + ":" + (c.home / "bin").string());
      const std::vector<fs::path> want = {c.home / "bin/gemini",
                                          c.home / "lib/node_modules/@fake/cli/bundle/cli.js",
                                          c.home / "lib/node_modules/@fake/cli",
                                          c.home / "lib/node_modules",
                                          node,
                                          home_ / ".nvm/versions/node/v20.11.0"};
      if (got == want) continue;
      std::string text;
      for (const auto& p : got) text += " " + p.string();
      say(c.name + ": got" + text + "\n");
    }
  });
}

// Whatever an agent may write, or choose through a link, is never handed to a restricted agent: the
// program in another profile's folder, a link of its chain kept in the working directory, a link on the
// way to it, or a package holding an approved folder.
TEST_F(AgentProgramPlaces, NothingAnAgentCouldWriteOrChoose) {
  const fs::path shared = make_dir("user/shared");
  agent_writable_ = {shared};
  executable(shared / "gemini", "#!/bin/sh\n");
  EXPECT_THAT(places((shared / "gemini").string(), "/usr/bin"), IsEmpty()) << "in another profile's folder";

  const fs::path secret = home_ / ".ssh" / "id_ed25519";
  write_file(secret, "key");
  link(cwd_ / "relay", secret.string());
  link(home_ / "apps" / "bin" / "codex", (cwd_ / "relay").string());
  EXPECT_THAT(places((home_ / "apps/bin/codex").string(), "/usr/bin"), IsEmpty()) << "a link in the chain";

  link(home_ / "tools", shared.string());
  EXPECT_THAT(places((home_ / "tools/gemini").string(), "/usr/bin"), IsEmpty()) << "a link on the way";

  const fs::path package = home_ / "opt" / "agent";
  executable(package / "bin" / "agent", "#!/bin/sh\n");
  agent_writable_.push_back(package / "workspace");
  EXPECT_EQ(places((package / "bin/agent").string(), "/usr/bin"),
            std::vector<fs::path>{package / "bin/agent"})
      << "a package holding an approved folder";
  for (const fs::path& p : {secret, home_ / ".ssh", home_})
    for (const auto& program : {shared / "gemini", home_ / "apps/bin/codex"})
      EXPECT_THAT(places(program.string(), "/usr/bin"), Not(Contains(p)));
}

TEST_F(AgentProgramPlaces, AnInterpreterAnAgentCouldPlantIsLeftOutAndTheProgramKept) {
  const fs::path cli = npm_package(home_ / "opt/agent");
  executable(cwd_ / "node", "#!/bin/sh\n");
  node_under_nvm();
  const auto got =
      places(cli.string(), cwd_.string() + ":" + (home_ / ".nvm/versions/node/v20.11.0/bin").string());
  EXPECT_EQ(got, (std::vector<fs::path>{cli, home_ / "opt/agent"}));
}

TEST_F(AgentProgramPlaces, InterpretersNamedByPathOrThroughEnvOptions) {
  const fs::path node = node_under_nvm();
  struct Case {
    std::string first_line;
    std::vector<fs::path> want_beyond_program;
  };
  const fs::path release = node.parent_path().parent_path();
  for (const auto& c : {Case{"#!" + node.string() + " --flag", {node, release}},
                        Case{"#! /usr/bin/env -S NODE_OPTIONS=x node --flag", {node, release}},
                        Case{"#!/usr/bin/env nowhere-to-be-found", {}}, Case{"no interpreter line", {}}}) {
    const fs::path folder = home_ / "opt" / "pkg";
    fs::remove_all(folder);
    const fs::path cli = npm_package(folder, c.first_line);
    std::vector<fs::path> want = {cli, folder};
    want.insert(want.end(), c.want_beyond_program.begin(), c.want_beyond_program.end());
    EXPECT_EQ(places(cli.string(), node.parent_path().string()), want) << c.first_line;
  }
}

// The adapters every restricted turn reads already need only their interpreter; what lies elsewhere in the
// state directory is the agents' to write.
TEST_F(AgentProgramPlaces, InTheStateDirectoryOnlyTheAdaptersAreTrusted) {
  const fs::path node = node_under_nvm();
  const fs::path adapter =
      state_ / "adapters/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
  executable(adapter, "#!/usr/bin/env node\n");
  link(state_ / "adapters/node_modules/.bin/claude-agent-acp",
       "../@agentclientprotocol/claude-agent-acp/dist/index.js");
  EXPECT_EQ(
      places((state_ / "adapters/node_modules/.bin/claude-agent-acp").string(), node.parent_path().string()),
      (std::vector<fs::path>{node, node.parent_path().parent_path()}));
  executable(state_ / "agent-scratch/turns/t1/gemini", "#!/usr/bin/env node\n");
  EXPECT_THAT(places((state_ / "agent-scratch/turns/t1/gemini").string(), node.parent_path().string()),
              IsEmpty());
}

// The programs an adapter runs come as the tool paths' files (the program found on PATH, its links, its
// canonical form) and are served as the agent's own program is: a wrapper in a dotfiles repository brings
// itself and what it runs, a program of cargo's or go's itself, an npm-installed one its package, the
// node_modules it resolves in and its interpreter's release; never the folder it was found in nor the one
// above that. A link's target is served with the link, each place once; a folder given is kept.
TEST_F(AgentProgramPlaces, TheProgramsAnAdapterRunsAreServedAsTheAgentsProgramIs) {
  const fs::path dotfiles = home_ / "src/dotfiles", cargo = home_ / ".local/share/cargo", go = home_ / "go";
  const fs::path real = root_ / "opt/claude/bin/claude";
  executable(real, "the real claude\n");
  executable(dotfiles / "bin/claude", "#!/bin/sh\nexec " + real.string() + " \"$@\"\n");
  executable(cargo / "bin/codex", "a program cargo built\n");
  executable(go / "bin/codex", "a program go built\n");
  for (const fs::path& secret : {dotfiles / "npm/.npmrc", cargo / "credentials.toml", go / "src/p/.env"})
    write_file(secret, "token\n");
  const fs::path prefix = home_ / ".npm-global";
  const fs::path cli = npm_package(prefix / "lib/node_modules/@fake/claude");
  link(prefix / "bin/claude", "../lib/node_modules/@fake/claude/bundle/cli.js");
  const fs::path node = node_under_nvm();
  const fs::path folder = make_dir("opt/given");
  struct Case {
    std::string name;
    std::vector<fs::path> tools;
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"a wrapper in ~/src/dotfiles/bin", {dotfiles / "bin/claude"}, {dotfiles / "bin/claude", real}},
      {"cargo with CARGO_HOME in ~/.local/share", {cargo / "bin/codex"}, {cargo / "bin/codex"}},
      {"go install", {go / "bin/codex"}, {go / "bin/codex"}},
      {"an npm prefix, listed with its link and canonical form",
       {prefix / "bin/../lib/node_modules/@fake/claude/bundle/cli.js", prefix / "bin/claude", cli},
       {prefix / "bin/claude", cli, prefix / "lib/node_modules/@fake/claude", prefix / "lib/node_modules",
        node, node.parent_path().parent_path()}},
      {"a folder given", {folder}, {folder}},
  };
  ExecutionPolicy p = policy(Containment::OsSandbox);
  for (const auto& c : cases) {
    const auto got = tool_places(p, c.tools, node.parent_path().string() + ":/usr/bin");
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A program the tool paths name that lies right in the home refuses the turn as the agent's own would; one
// an agent could have put there is left out.
TEST_F(AgentProgramPlaces, AProgramAnAdapterRunsRightInTheHomeRefusesTheTurn) {
  executable(home_ / "claude", "#!/bin/sh\n");
  ExecutionPolicy p = policy(Containment::OsSandbox);
  const auto got = tool_places(p, {home_ / "claude"}, "/usr/bin");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().text,
      "os_sandbox refused: the agent's program …/claude lies right in …/user, which holds the home, and "
      "no restricted turn shows that folder. Install the harness in a folder of its own (an npm prefix, "
      "pipx, a venv or a version manager) and put that install's program folder on PATH");
  executable(cwd_ / "codex", "#!/bin/sh\n");
  EXPECT_THAT(
      tool_places(p, {cwd_ / "codex"}, "/usr/bin").value_or(std::vector<fs::path>{fs::path("refused")}),
      IsEmpty());
}

TEST_F(AgentProgramPlaces, AProgramNotFoundGivesNothing) {
  EXPECT_THAT(places("gemini", (home_ / "nowhere").string()), IsEmpty());
}

}  // namespace
}  // namespace quillory::execution_policy
