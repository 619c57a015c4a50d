// The installs users have, each built as its installer leaves it, with the secrets that lie near it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/sandbox/restricted_turn_world.h"

namespace quillory::restricted_turn_world {

// Builds installs on disk under the test's root and home, and returns for each a Layout: its name
// in messages, the program to start, the PATH, the host environment and the files the agent must
// not read. The layout tests then start that program in a turn, or check the places handed to it
// against the rule. Secrets lie right beside the software, so a folder too many shows up as a
// problem. One method makes a Homebrew prefix with a compiled node; the other makes the remaining
// installs and appends those layouts. All trees stand together, and later blocks reuse earlier
// ones.
std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::homebrew_node_layouts(
    const std::string& tail) const {
  const fs::path brew = root_ / "home/linuxbrew/.linuxbrew", icu = brew / "Cellar/icu4c/74.2";
  fs::create_directories(icu / "lib");
  // The soname is the name the linker records in node as needed, so the loader asks for
  // libicuuc.so.74, not for the file's full name ending in 74.2.
  if (auto failed =
          compile_c(icu / "lib/libicuuc.so.74.2", "const char* icu_version(void) { return \"74.2\"; }\n",
                    {"-shared", "-fPIC", "-Wl,-soname,libicuuc.so.74"}))
    ADD_FAILURE() << *failed;
  // Must exist before node is compiled: `-l:libicuuc.so.74` looks for a file of exactly this name,
  // and the loader looks for it again at each start.
  link(icu / "lib/libicuuc.so.74", "libicuuc.so.74.2");
  // node's library path goes through this link, so the library is found as
  // opt/icu4c/lib/libicuuc.so.74 but lies in Cellar/icu4c/74.2/lib. Whoever hands it over has to
  // serve both the name and the place it resolves to.
  link(brew / "opt/icu4c", "../Cellar/icu4c/74.2");
  // Poured bottles name `{prefix}/lib/ld.so` as their loader, which Homebrew links to the system's.
  for (const char* loader : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"})
    if (fs::exists(loader) && !fs::exists(brew / "lib/ld.so")) link(brew / "lib/ld.so", loader);
  const fs::path node = brew / "Cellar/node/22.1.0/bin/node";
  fs::create_directories(node.parent_path());
  // A real ELF program, so that the loader and the library path are put to the test. The call to
  // icu_version() keeps the library needed even where the linker drops unused ones; if it is not
  // found, the loader stops before main. main resolves the script in argv[1] and runs the file
  // `agent` in the script's real folder, passing the arguments on. The new dtags write the library
  // path as RUNPATH, which is searched after LD_LIBRARY_PATH.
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
  // Two links lead to the script: bin/brew-harness to the keg's bin/brew-harness, and that to
  // libexec/lib/node_modules/brew-harness/cli.js. node's realpath follows both, so `agent` is
  // looked for beside cli.js and not in a bin folder.
  link(keg / "bin/brew-harness", "../libexec/lib/node_modules/brew-harness/cli.js");
  link(brew / "bin/brew-harness", "../Cellar/brew-harness/1.0.0/bin/brew-harness");
  // This package lies in the prefix's own lib, next to ld.so and the token planted below, so lib
  // as a whole cannot be handed over for it.
  node_package(brew / "lib/node_modules", "npm-harness");
  link(brew / "bin/npm-harness", "../lib/node_modules/npm-harness/cli.js");
  std::vector<fs::path> secrets = secrets_near(brew);
  // The last two lie in the very folders node's library path names, so the libraries have to be
  // handed without those folders. A mode of 0644 would let anyone read the file, so there only its
  // absence from the sandbox keeps it from the agent. The first pair is spelled out because it
  // fixes the element type of the list.
  for (const auto& [file, mode] : {std::pair{brew / "etc/npmrc", fs::perms(0644)},
                                   {brew / "var/db/service/data", fs::perms(0600)},
                                   {brew / "lib/token-0600", fs::perms(0600)},
                                   {icu / "lib/token-0644", fs::perms(0644)}})
    secrets.push_back(secret_at(file, mode));
  std::vector<Layout> out;
  // Both programs share one tree and one list of secrets; with the prefix's bin first on PATH,
  // `node` is the one compiled above.
  for (const char* program : {"brew-harness", "npm-harness"})
    out.push_back({std::string("Homebrew's node on Linux: ") + program,
                   program,
                   (brew / "bin").string() + tail,
                   {},
                   secrets});
  return out;
}

// Each block builds its tree and appends its layout, and the order of blocks matters: the nodenv
// layout uses the npm prefix and the secrets of the layout just before it, and pipx uses the
// Homebrew Python. Everything is built before the first turn runs, so each layout also has the
// other installs around it. It can run once per home, since creating the ~/.npmrc link throws when
// that name is taken.
std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::layouts_users_have() const {
  std::vector<Layout> out;
  const fs::path share = user_ / ".local/share";
  // Starts with a colon so that it can follow a folder; the adapter layout, which has no folder to
  // put first, drops it with substr(1).
  const std::string tail = ":/usr/bin:/bin";
  const auto with = [](std::vector<fs::path> a, const std::vector<fs::path>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Shared by the npm prefix and yarn layouts, which put its folder first on PATH.
  const fs::path nvm_node = user_ / ".nvm/versions/node/v20.11.0/bin/node";
  node_at(nvm_node);
  {
    // cargo install: a single program; the registry token as older cargo left it, the legacy file and a
    // token in config.toml.
    const fs::path cargo = user_ / ".cargo";
    agent_at(cargo / "bin/agent");
    // The program's folder is on PATH, and the rule reports a PATH folder of this kind when it is
    // handed whole. So the program has to come as a single file, without the tokens one level up.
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
    // For $0 = ~/.dotnet/tools/agent, tools is ~/.dotnet/tools, root is ~/.dotnet and name is
    // agent. The turn therefore fails unless both the runtime under host and the tool under
    // tools/.store can be seen, not just the program itself.
    executable(dotnet / "tools/agent",
               "#!/bin/sh\ntools=$(dirname \"$0\")\nroot=$(dirname \"$tools\")\nname=$(basename \"$0\")\n"
               "[ -f \"$root/host/fxr/8.0.0/libhostfxr.so\" ] || { echo 'You must install .NET to run this "
               "application.' >&2; exit 1; }\n"
               "exec \"$tools/.store/$name/1.0.0/$name/1.0.0/tools/net8.0/any/$name\" \"$@\"\n");
    agent_at(dotnet / "tools/.store/agent/1.0.0/agent/1.0.0/tools/net8.0/any/agent");
    // kind_of accepts `host` and `shared` as a runtime only when an entry named dotnet lies beside
    // them.
    executable(dotnet / "dotnet", "#!/bin/sh\n");
    // Empty is enough, as the script above only tests that the file exists.
    write_file(dotnet / "host/fxr/8.0.0/libhostfxr.so", "");
    write_file(dotnet / "shared/Microsoft.NETCore.App/8.0.0/System.Private.CoreLib.dll", "");
    const fs::path key = secret_at(dotnet / "corefx/cryptography/x509stores/my/key.pfx", fs::perms(0600));
    // Closes my, x509stores, cryptography and corefx to everyone but their owner, and stops before
    // ~/.dotnet itself, whose tools must stay reachable. The walk ends because the key lies below
    // that folder.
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
    // etc lies beside bin, which is how the rule knows a prefix's etc: handing the prefix whole is
    // reported for that folder as well as for the tokens in it.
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
    // Called as shims/node, it runs `libexec/nodenv exec node` with the script's arguments, so the
    // shim alone is not enough to start anything.
    executable(nodenv / "shims/node",
               "#!/bin/sh\nset -e\nprogram=\"${0##*/}\"\nexport NODENV_ROOT=\"" + nodenv.string() +
                   "\"\nexec \"" + (nodenv / "libexec/nodenv").string() + "\" exec \"$program\" \"$@\"\n");
    // The first shift drops the word `exec`, leaving `node` as the program. With 20.11.0 in the
    // version file it runs versions/20.11.0/bin/node, so the turn needs the shim, this script, the
    // version file and the release.
    executable(nodenv / "libexec/nodenv",
               "#!/bin/sh\nshift\nprogram=$1\nshift\n"
               "exec \"$NODENV_ROOT/versions/$(cat \"$NODENV_ROOT/version\")/bin/$program\" \"$@\"\n");
    write_file(nodenv / "version", "20.11.0\n");
    node_at(nodenv / "versions/20.11.0/bin/node");
    // out.back() is still the npm prefix layout here, because the argument is built before it is
    // appended. A block put between the two would change whose secrets are checked.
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
    // Leads through node_modules/.bin/yarn-agent to yarn-agent/cli.js. The whole install lies
    // under ~/.config, where other programs keep tokens, so nothing above node_modules may be
    // handed over.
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
    // The real program's path stands only in this script's text and its folder is not on PATH, so
    // it has to be found by reading the script.
    executable(dotfiles / "bin/agent",
               "#!/bin/sh\nexec " + (root_ / "usr-local/bin/agent").string() + " \"$@\"\n");
    const fs::path npmrc = secret_at(dotfiles / "npm/.npmrc", fs::perms(0600));
    fs::create_symlink(npmrc, user_ / ".npmrc");
    // The token is listed under both its names, the file in the repository and the link in the
    // home, and the agent tries each.
    out.push_back({"a wrapper in ~/dotfiles/bin",
                   "agent",
                   (dotfiles / "bin").string() + tail,
                   {},
                   with(secrets_near(dotfiles), {npmrc, user_ / ".npmrc",
                                                 secret_at(dotfiles / "zsh/secrets.zsh", fs::perms(0600))})});
  }
  {
    // Homebrew on Linux: a Python formula (a venv in its keg's libexec on Homebrew's Python) and a global
    // npm package on Homebrew's node. The prefix's etc and var are the user's.
    const fs::path brew = root_ / "linuxbrew/.linuxbrew";
    const fs::path python = python_install(brew / "Cellar/python@3.12/3.12.1");
    link(brew / "opt/python@3.12", "../Cellar/python@3.12/3.12.1");
    const fs::path keg = brew / "Cellar/brew-agent/1.0.0";
    // The venv names its interpreter through opt, not Cellar, so the opt link has to work inside
    // the sandbox too.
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
    // A venv's own bin may be handed whole although it is on PATH; the folder above the venv and
    // pyenv's root, which hold secrets, may not.
    out.push_back({"a venv on pyenv's Python",
                   "agent",
                   (user_ / "venvs/agent/bin").string() + tail,
                   {},
                   with(secrets_near(user_ / "venvs"), secrets_near(user_ / ".pyenv"))});
    // The name starts with neither a digit nor `v`, so kind_of does not take it for a release by
    // name and has to know it by the os.py it holds.
    const fs::path uv_python = python_install(share / "uv/python/cpython-3.12.1-linux-x86_64-gnu");
    standin_venv(share / "uv/tools/uv-agent", uv_python);
    link(user_ / ".local/bin/uv-agent", share / "uv/tools/uv-agent/bin/agent");
    out.push_back({"uv tool install on uv's Python",
                   "uv-agent",
                   (user_ / ".local/bin").string() + tail,
                   {},
                   with(secrets_near(share / "uv"), {keyring_in(share)})});
    // Uses the Python that the Homebrew block above installed, so it has to come after that block.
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
    // The release is itself a file named 1.2.3, not a folder. The launcher reaches it through
    // $HOME, so the variable has to be expanded to find what it runs.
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
    // Gives the package the name that py_agent.py imports. It has to follow python_package, which
    // leaves the folder fakeagent; the rename throws if that is not there.
    fs::rename(clone / "fakeagent", clone / "agentlib");
    fs::remove(clone / "unused");
    // Python resolves the link before it sets its import path, so agentlib is looked for in the
    // clone and not in ~/bin.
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
    // Plain text will do for claude and codex: the agent is asked to read them, not to run them.
    executable(claude, "the real claude\n");
    executable(dotfiles / "bin/claude", "#!/bin/sh\nexec " + claude.string() + " \"$@\"\n");
    executable(cargo / "bin/codex", "a program cargo built\n");
    // The agent's own PATH is just the system folders, while host_env sets the PATH of the test
    // process, where the adapter's tools are looked up. The agent must be able to read the three
    // files listed last: the wrapper, the claude it runs and codex. The tokens in the repository
    // and the cargo home must still be out of reach.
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

}  // namespace quillory::restricted_turn_world
