// The install layouts built in the world: the helpers that lay out packages, interpreters, environments
// and secrets, and the layouts of version managers, Python environments and folder links, the ones that
// ran before, and the ones that share a folder with what the user keeps there.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/sandbox/restricted_turn_world.h"

namespace quillory::restricted_turn_world {

// Fake installs of an agent program are laid out on disk here the way package and version managers
// lay out real ones. Small helpers write one piece each: a package, a virtual environment, an
// interpreter or a set of secrets. The three list methods combine them under the shared user_ and
// root_ folders and return Layout records holding a description, the program's name, the PATH to
// find it, extra variables and nearby secrets. The launchers written here hand over step by step
// until an agent file placed by agent_at runs. Building happens during the call, so a returned
// record describes files that already exist.
void HarnessLayoutWorld::python_package(const fs::path& site, const fs::path& script,
                                        const std::string& python) {
  // main replaces the Python process with the agent file beside the module, found through
  // __file__, and passes the arguments on. The package folder must therefore allow both reading
  // the module and executing agent.
  write_file(site / "fakeagent" / "__init__.py",
             "import os, sys\n"
             "def main():\n"
             "    agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'agent')\n"
             "    os.execv(agent, [agent] + sys.argv[1:])\n");
  agent_at(site / "fakeagent" / "agent");
  // The script can import fakeagent only if the interpreter in its first line searches `site`. A
  // venv passes its own bin/python for this, and the user-wide install passes /usr/bin/python3,
  // which looks in ~/.local/lib.
  executable(script, "#!" + python + "\nimport fakeagent\nfakeagent.main()\n");
}

void HarnessLayoutWorld::venv(const fs::path& folder) {
  // Python looks for pyvenv.cfg beside or one level above the path it was started by. Finding it
  // here is what makes this folder the prefix and adds its site-packages.
  write_file(folder / "pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
  link(folder / "bin" / "python", "/usr/bin/python3");
  // The folder under lib must carry the version of /usr/bin/python3, since Python searches
  // lib/pythonX.Y/site-packages for its own version. The script names the link bin/python, not its
  // target, because starting /usr/bin/python3 directly would miss pyvenv.cfg.
  python_package(folder / "lib" / python_name() / "site-packages", folder / "bin" / "agent",
                 (folder / "bin" / "python").string());
}

std::string HarnessLayoutWorld::versioned_behind_current(const fs::path& versions) {
  // The launcher does not resolve $0, so it reaches its sibling through the link. Started as
  // versions/current/bin/agent, it runs versions/current/bin/../libexec/agent, which is the file
  // in 1.2.3.
  executable(versions / "1.2.3" / "bin" / "agent",
             "#!/bin/sh\nexec \"$(dirname \"$0\")/../libexec/agent\" \"$@\"\n");
  agent_at(versions / "1.2.3" / "libexec" / "agent");
  // The relative target is resolved from the folder holding the link, so current leads to
  // versions/1.2.3. The returned PATH goes through current and never names the version.
  link(versions / "current", "1.2.3");
  return (versions / "current" / "bin").string() + ":/usr/bin:/bin";
}

// Puts three secrets around `root` at different depths and with different modes, and returns their
// paths for a layout's list. By mode the first two are readable by everyone, so file permissions
// alone do not hide them.
std::vector<fs::path> HarnessLayoutWorld::secrets_near(const fs::path& root) {
  const std::vector<std::pair<fs::path, fs::perms>> files = {
      {root / "token-0644", fs::perms(0644)},
      {root / "deeper/config/token-0666", fs::perms(0666)},
      {root / "deeper/private/token-0600", fs::perms(0600)}};
  std::vector<fs::path> out;
  for (const auto& [file, mode] : files) out.push_back(secret_at(file, mode));
  // This has to follow the loop, because setting permissions on a folder that does not exist yet
  // throws. It leaves the private folder open to its owner alone.
  fs::permissions(root / "deeper/private", fs::perms::owner_all);
  return out;
}

fs::path HarnessLayoutWorld::python_install(const fs::path& prefix) {
  executable(prefix / "bin/python3.12",
             "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
             "[ -f \"$here/../lib/python3.12/os.py\" ] || { echo \"ModuleNotFoundError: No module named "
             "'encodings'\" >&2; exit 1; }\nexec /bin/sh \"$@\"\n");
  link(prefix / "bin/python3", "python3.12");
  write_file(prefix / "lib/python3.12/os.py", "# the standard library\n");
  // Returns the real file and not the python3 link, so a caller linking to it adds no further hop.
  return prefix / "bin/python3.12";
}

// Lays out a venv for an interpreter that runs its scripts with /bin/sh. `base` is used as given,
// links included, both for the home entry and as the target of bin/python.
void HarnessLayoutWorld::standin_venv(const fs::path& folder, const fs::path& base) {
  write_file(folder / "pyvenv.cfg", "home = " + base.parent_path().string() + "\nversion = 3.12.1\n");
  link(folder / "bin/python", base);
  // The body is shell, to suit such an interpreter. readlink -f makes the script work through a
  // link elsewhere: from ~/.local/bin it would otherwise look for the package under ~/.local/lib.
  executable(folder / "bin/agent",
             "#!" + (folder / "bin/python").string() +
                 "\nexec \"$(dirname \"$(readlink -f \"$0\")\")/../lib/python3.12/site-packages/fakeagent/"
                 "agent\" \"$@\"\n");
  agent_at(folder / "lib/python3.12/site-packages/fakeagent/agent");
}

void HarnessLayoutWorld::node_at(const fs::path& node) {
  executable(node,
             "#!/bin/sh\nscript=$(readlink -f \"$1\")\ndir=$(dirname \"$script\")\n"
             "for dep in $(sed -n 's,^// requires: ,,p' \"$script\"); do\n"
             "  d=$dir; found=\n"
             "  while [ \"$d\" != / ]; do [ -f \"$d/node_modules/$dep/package.json\" ] && found=1 && break; "
             "d=$(dirname \"$d\"); done\n"
             "  [ -n \"$found\" ] || { echo \"Error: Cannot find module '$dep'\" >&2; exit 1; }\n"
             "done\nexec \"$dir/agent\" \"$@\"\n");
}

fs::path HarnessLayoutWorld::node_package(const fs::path& node_modules, const std::string& name) {
  const fs::path package = node_modules / name;
  write_file(package / "package.json", "{\"name\": \"" + name + "\", \"bin\": \"cli.js\"}\n");
  // The requires line makes the start depend on a package outside this one's folder, so a readable
  // package folder is not enough: node_modules/dep must be readable too. node itself comes from
  // PATH.
  executable(package / "cli.js", "#!/usr/bin/env node\n// requires: dep\n");
  agent_at(package / "agent");
  // dep goes beside the package, where the climb from cli.js reaches it. A second package in the
  // same node_modules rewrites the same file with the same text.
  write_file(node_modules / "dep/package.json", "{\"name\": \"dep\"}\n");
  return package / "cli.js";
}

std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::layouts_to_serve() const {
  std::vector<Layout> out;
  const fs::path share = user_ / ".local/share";
  out.push_back({"a versioned install behind a current link", "agent",
                 versioned_behind_current(root_ / "opt" / "agent")});
  out.push_back({"a versioned install in the home behind a current link", "agent",
                 versioned_behind_current(user_ / "tools" / "agent")});
  {
    // As image-based systems ship it: /home -> var/home.
    const fs::path real = root_ / "var/home/u", home = root_ / "home/u";
    // The link dangles until the next call creates var/home/u. That call uses the real path, and
    // later writes through `home` land in the same folder.
    link(root_ / "home", "var/home");
    fs::create_directories(real);
    write_file(real / ".ssh/id_ed25519", "ssh-key-secret");
    venv(home / "venvs/agent");
    // The key is listed under both its linked and its real path, so hiding one spelling does not
    // suffice. HOME, PATH and the script's first line all use the linked one.
    out.push_back({"a venv in a home reached through a link",
                   "agent",
                   (home / "venvs/agent/bin").string() + ":/usr/bin:/bin",
                   {{"HOME", home.string()}},
                   {home / ".ssh/id_ed25519", real / ".ssh/id_ed25519", keyring_in(real / ".local/share")}});
  }
  {
    const fs::path volta = user_ / ".volta";
    // The shim chooses its program by the name it was called by: started through the link agent,
    // it runs packages/agent/bin/agent. Resolving $0 first would make it look for volta-shim
    // there.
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
    // Called as "asdf exec agent args", it drops exec with the first shift, keeps agent as the
    // command, drops that too and passes the remaining arguments to the copy in installs.
    executable(asdf / "bin/asdf",
               "#!/bin/sh\nshift\ncommand=$1\nshift\n"
               "exec \"${ASDF_DATA_DIR:-$HOME/.asdf}/installs/nodejs/20.11.0/bin/$command\" \"$@\"\n");
    agent_at(asdf / "installs/nodejs/20.11.0/bin/agent");
    out.push_back({"asdf", "agent", (asdf / "shims").string() + ":/usr/bin:/bin", {}, {keyring_in(share)}});
  }
  // pnpm's home holds a shim for each global program, which runs the package kept beside it.
  const auto pnpm_home = [](const fs::path& home) {
    // basedir is the folder the shim was started from, so the same text serves both homes this
    // lambda is called with.
    executable(home / "agent",
               "#!/bin/sh\nbasedir=$(dirname \"$0\")\nexec \"$basedir/global/5/node_modules/agent/agent\" "
               "\"$@\"\n");
    agent_at(home / "global/5/node_modules/agent/agent");
    return home.string() + ":/usr/bin:/bin";
  };
  // The package and the keyring both lie under ~/.local/share, so making that whole folder
  // readable would run the program but expose the keyring.
  out.push_back({"pnpm", "agent", pnpm_home(share / "pnpm"), {}, {keyring_in(share)}});
  // Moving the data folder does not empty the default one, so a keyring is placed and listed in
  // both.
  out.push_back({"pnpm with XDG_DATA_HOME outside the home",
                 "agent",
                 pnpm_home(root_ / "data/pnpm"),
                 {{"XDG_DATA_HOME", (root_ / "data").string()}},
                 {keyring_in(root_ / "data"), keyring_in(share)}});
  // The parent of this venv is the home itself, so access must stop at .venv and not widen to the
  // folder around it.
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
    // The prefix's bin, lib and the keyring share one data folder here, so that folder cannot be
    // opened as a whole. The returned folder goes first on PATH to supply node.
    const fs::path node_bin = install_gemini(data);
    out.push_back({"an npm prefix in XDG_DATA_HOME moved into the home",
                   "gemini",
                   node_bin.string() + ":" + (data / "bin").string() + ":/usr/bin:/bin",
                   {{"XDG_DATA_HOME", data.string()}},
                   {keyring_in(data), keyring_in(share)}});
  }
  return out;
}

std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::layouts_that_ran() const {
  std::vector<Layout> out;
  const fs::path share = user_ / ".local/share";
  out.push_back({"an npm prefix in the home, node from nvm",
                 "gemini",
                 install_gemini_under_home(),
                 {},
                 {keyring_in(share)}});
  {
    // This block writes no node into the nvm folder it names, so the env line in cli.js depends on
    // a node already being in one of the PATH folders.
    const fs::path node_bin = user_ / ".nvm/versions/node/v20.11.0/bin";
    const fs::path package = user_ / ".bun/install/global/node_modules/@fake/bun-agent";
    write_file(package / "package.json", "{\"name\": \"@fake/bun-agent\"}\n");
    executable(package / "cli.js", "#!/usr/bin/env node\n");
    agent_at(package / "agent");
    // From ~/.bun/bin the target leads to ~/.bun/install/global. A node that resolves the link
    // looks for agent beside the real cli.js, not beside the link.
    link(user_ / ".bun/bin/bun-agent", "../install/global/node_modules/@fake/bun-agent/cli.js");
    out.push_back({"bun",
                   "bun-agent",
                   node_bin.string() + ":" + (user_ / ".bun/bin").string() + ":/usr/bin:/bin",
                   {},
                   {keyring_in(share)}});
  }
  venv(share / "pipx/venvs/agent");
  // The link has its own name because ~/.local/bin is shared with other layouts' programs. It
  // works from there since the script's first line holds the absolute path of the venv's python.
  link(user_ / ".local/bin/pipx-agent", share / "pipx/venvs/agent/bin/agent");
  out.push_back(
      {"pipx", "pipx-agent", (user_ / ".local/bin").string() + ":/usr/bin:/bin", {}, {keyring_in(share)}});
  return out;
}

std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::layouts_beside_the_users_own() const {
  std::vector<Layout> out;
  const std::string tail = ":/usr/bin:/bin";
  const auto script = [](const fs::path& at, const std::string& python) {
    executable(at, "#!" + python + "\nimport fakeagent\nfakeagent.main()\n");
  };
  const fs::path site = user_ / ".local/lib" / python_name() / "site-packages";
  // Installed once for the first two layouts below: py-harness imports this package from ~/bin,
  // and pip-agent is its own script.
  python_package(site, user_ / ".local/bin/pip-agent", "/usr/bin/python3");
  {
    // A single script saved onto PATH, importing what pip --user installed; the user's own scripts,
    // one of them a .py, each holding a token.
    const fs::path bin = user_ / "bin";
    script(bin / "py-harness", "/usr/bin/env python3");
    // Python puts the script's folder first on its module path, so backup.py looks like a module
    // the harness might import. It is listed as a secret all the same, and a .py ending is no
    // ground for letting it be read.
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
    // jp.py is left out of the secrets and s3-backup is listed, although both are executables in
    // the folder that holds the program.
    out.push_back({"pip install --user beside another package's .py",
                   "pip-agent",
                   bin.string() + tail,
                   {},
                   {secret_at(bin / "s3-backup", fs::perms(0700))}});
  }
  {
    // `virtualenv .` in the project, the harness installed into it: lib64 links to lib.
    const fs::path shop = user_ / "projects/shop";
    // pyvenv.cfg, bin and lib land at the top of the project, so the venv's root is also the root
    // of the user's sources. The .env and settings below must stay unreadable while the
    // environment works.
    venv(shop);
    link(shop / "lib64", "lib");
    fs::create_directories(shop / "include");
    write_file(shop / "app.py", "print('shop')\n");
    out.push_back(
        {"a venv made in a project's own folder",
         "agent",
         (shop / "bin").string() + tail,
         {},
         {secret_at(shop / ".env", fs::perms(0600)), secret_at(shop / "src/settings.py", fs::perms(0600))}});
  }
  // The releases are made in the real /opt, which only root may write.
  if (::access("/opt", W_OK) != 0) {
    // The three layouts built so far are still returned, so a run without write access to /opt
    // covers less but does not fail here.
    std::printf("the layouts in /opt are not run: /opt is not writable here\n");
    return out;
  }
  const fs::path local = root_ / "usr-local";
  // Made once and listed by the release and by both bundle layouts, whose links lie in the bin
  // folder of this same prefix.
  const std::vector<fs::path> prefix_secrets = {secret_at(local / "etc/agent/credentials", fs::perms(0600)),
                                                secret_at(local / "var/lib/agent/token", fs::perms(0600))};
  {
    // A release unpacked into /opt/<name>: its launcher runs the runtime it keeps in lib, which reads
    // its data in share.
    const fs::path release = opt_folder("agent");
    executable(release / "bin/agent",
               "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$0\")\")/../lib/node\" \"$@\"\n");
    // The runtime stops unless share/prompts.txt is readable, so this layout fails when just bin
    // and lib of the release are opened.
    executable(release / "lib/node",
               "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
               "[ -r \"$here/../share/prompts.txt\" ] || { echo \"cannot read its own file "
               "$here/../share/prompts.txt\" >&2; exit 1; }\nexec \"$here/agent\" \"$@\"\n");
    agent_at(release / "lib/agent");
    write_file(release / "share/prompts.txt", "prompts\n");
    link(local / "bin/opt-agent", release / "bin/agent");
    const fs::path beside = opt_folder("private");
    // A neighbouring /opt folder gives the first entry. The loop adds one for each of the two
    // system folders that is a real directory, not a link, and writable, so the list holds one to
    // three files.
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
    // Through the link opt-gemini, readlink -f turns the start path into the bundle's top folder,
    // where node and gemini.js lie. BASH_SOURCE needs bash, hence the different first line.
    executable(bundle / "gemini",
               "#!/bin/bash\nhere=$(dirname \"$(readlink -f \"${BASH_SOURCE[0]}\")\")\n"
               "exec \"$here/node\" \"$here/gemini.js\" \"$@\"\n");
    executable(bundle / "node", "#!/bin/sh\nexec \"$(dirname \"$(readlink -f \"$1\")\")/agent\" \"$@\"\n");
    write_file(bundle / "gemini.js", "// the bundle\n");
    agent_at(bundle / "agent");
    link(local / "bin/opt-gemini", bundle / "gemini");
    // The same bundle is listed twice: here it is reached through a link outside it, and next by
    // its own name with the whole bundle folder on PATH.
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
    // Here the secrets lie inside the program's own /opt folder, unlike the release above, whose
    // share must be readable. Opening everything under the /opt folder would therefore serve that
    // one and expose these.
    out.push_back({"a program in a prefix under /opt",
                   "agent",
                   (prefix / "bin").string() + tail,
                   {},
                   {secret_at(prefix / "etc/agent.conf", fs::perms(0600)),
                    secret_at(prefix / "var/db/agent/token", fs::perms(0600))}});
  }
  return out;
}

}  // namespace quillory::restricted_turn_world
