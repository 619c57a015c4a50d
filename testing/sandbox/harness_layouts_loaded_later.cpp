// The layouts whose programs load libraries later or through a library path, or lie in a release unpacked
// in the home, and approved folders where the confinement covers what lies around them.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/sandbox/restricted_turn_world.h"

namespace quillory::restricted_turn_world {

// Real shared libraries and C programs are compiled here, so that the dynamic loader has to find
// and open them when a layout runs. A library is built first, a runtime is linked against it, and
// the runtime then executes the agent file beside itself. layouts_loaded_later combines these
// pieces with launchers, links and secrets, and ends with approved folders under /usr/local if
// that is writable. A failed compilation is recorded as a test failure without stopping, so its
// layout is still returned.
void HarnessLayoutWorld::bundled_library(const fs::path& folder, const std::string& soname) {
  fs::create_directories(folder);
  if (auto failed = compile_c(folder / soname, "const char* bundled_version(void) { return \"1\"; }\n",
                              {"-shared", "-fPIC", "-Wl,-soname," + soname}))
    ADD_FAILURE() << *failed;
}

// Builds a program that cannot start unless the loader finds `soname`. The library must already be
// in `libs`, and an agent must lie beside the program by the time it runs.
void HarnessLayoutWorld::runtime_at(const fs::path& program, const fs::path& libs, const std::string& soname,
                                    std::vector<std::string> flags) {
  fs::create_directories(program.parent_path());
  // -l: takes the exact file name, which a versioned name such as libbundled.so.1 needs. -L helps
  // at link time alone and leaves no search path in the program, so finding the library later is
  // up to `flags` or the environment.
  flags.insert(flags.begin(), {"-L" + libs.string(), "-l:" + soname});
  // /proc/self/exe gives the real file, so a start through a current link still finds the agent in
  // the version's folder. readlink adds no terminator, hence the size less one and self[n] = 0.
  // Calling bundled_version makes the program really use the library.
  if (auto failed = compile_c(program,
                              "#include <libgen.h>\n#include <limits.h>\n#include <stdio.h>\n"
                              "#include <unistd.h>\nconst char* bundled_version(void);\n"
                              "int main(int argc, char** argv) {\n"
                              "  char self[PATH_MAX], agent[PATH_MAX + 8];\n"
                              "  ssize_t n = readlink(\"/proc/self/exe\", self, sizeof self - 1);\n"
                              "  if (argc < 1 || n <= 0 || !bundled_version()) return 9;\n"
                              "  self[n] = 0;\n"
                              "  snprintf(agent, sizeof agent, \"%s/agent\", dirname(self));\n"
                              "  argv[0] = agent;\n  execv(agent, argv);\n  perror(agent);\n  return 1;\n}\n",
                              flags))
    ADD_FAILURE() << *failed;
}

void HarnessLayoutWorld::bundle_at(const fs::path& runtime, bool runpath) {
  const fs::path lib = runtime.parent_path();
  bundled_library(lib, "libbundled.so.1");
  // With `runpath` the loader searches $ORIGIN, the folder of the runtime itself. Without it the
  // library beside the runtime is not found unless LD_LIBRARY_PATH names that folder.
  runtime_at(runtime, lib, "libbundled.so.1",
             runpath ? std::vector<std::string>{"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN"}
                     : std::vector<std::string>{});
  agent_at(lib / "agent");
}

std::vector<HarnessLayoutWorld::Layout> HarnessLayoutWorld::layouts_loaded_later() const {
  std::vector<Layout> out;
  const fs::path share = user_ / ".local/share";
  const std::string tail = ":/usr/bin:/bin";
  {
    // pipx on Homebrew's Python: the interpreter, as CPython does, finds its install above its resolved
    // file, then imports ssl, whose extension module needs libssl.so.3 from the openssl keg through its
    // runpath; at start it needs neither.
    const fs::path brew = root_ / "home/linuxbrew/.linuxbrew";
    const fs::path openssl = brew / "Cellar/openssl@3/3.3.0", python = brew / "Cellar/python@3.12/3.12.1";
    fs::create_directories(openssl / "lib");
    // This comes before the extension module, which is linked against it. The soname set here is
    // the name the module records and the loader later searches for.
    if (auto failed = compile_c(openssl / "lib/libssl.so.3", "int ssl_ready(void) { return 1; }\n",
                                {"-shared", "-fPIC", "-Wl,-soname,libssl.so.3"}))
      ADD_FAILURE() << *failed;
    link(brew / "opt/openssl@3", "../Cellar/openssl@3/3.3.0");
    const fs::path dynload = python / "lib/python3.12/lib-dynload";
    fs::create_directories(dynload);
    // The link step finds libssl.so.3 in the Cellar, but the runpath goes through opt/openssl@3.
    // Loading the module therefore needs the opt link as well as the folder it leads to.
    if (auto failed =
            compile_c(dynload / "_ssl.cpython-312-x86_64-linux-gnu.so",
                      "int ssl_ready(void);\nint ssl_module(void) { return ssl_ready(); }\n",
                      {"-shared", "-fPIC", "-L" + (openssl / "lib").string(), "-l:libssl.so.3",
                       "-Wl,--enable-new-dtags", "-Wl,-rpath," + (brew / "opt/openssl@3/lib").string()}))
      ADD_FAILURE() << *failed;
    write_file(python / "lib/python3.12/os.py", "# the standard library\n");
    fs::create_directories(python / "bin");
    // The interpreter has no link-time dependency on libssl, so the need appears only at dlopen,
    // where RTLD_NOW makes missing symbols fail at once. It checks os.py first, and after both
    // steps runs its script with /bin/sh. Without a script it returns 9.
    if (auto failed =
            compile_c(python / "bin/python3.12",
                      "#include <dlfcn.h>\n#include <libgen.h>\n#include <limits.h>\n#include "
                      "<stdio.h>\n#include <stdlib.h>\n"
                      "#include <unistd.h>\n"
                      "int main(int argc, char** argv) {\n"
                      "  char self[PATH_MAX], file[PATH_MAX + 64];\n"
                      "  if (argc < 2 || !realpath(\"/proc/self/exe\", self)) return 9;\n"
                      "  const char* bin = dirname(self);\n"
                      "  snprintf(file, sizeof file, \"%s/../lib/python3.12/os.py\", bin);\n"
                      "  if (access(file, R_OK) != 0) {\n"
                      "    fprintf(stderr, \"ModuleNotFoundError: No module named 'encodings'\\n\");\n    "
                      "return 1;\n  }\n"
                      "  snprintf(file, sizeof file, \"%s/../lib/python3.12/lib-dynload/"
                      "_ssl.cpython-312-x86_64-linux-gnu.so\", bin);\n"
                      "  if (!dlopen(file, RTLD_NOW)) {\n"
                      "    fprintf(stderr, \"ImportError: %s\\n\", dlerror());\n    return 1;\n  }\n"
                      "  argv[0] = \"/bin/sh\";\n  execv(\"/bin/sh\", argv);\n  return 1;\n}\n",
                      {"-ldl"}))
      ADD_FAILURE() << *failed;
    link(python / "bin/python3", "python3.12");
    link(brew / "opt/python@3.12", "../Cellar/python@3.12/3.12.1");
    // The venv's python points at the opt path, so a start passes from ~/.local/bin to the venv,
    // then through opt to the Cellar, where realpath settles the install's location.
    standin_venv(share / "pipx/venvs/ssl-agent", brew / "opt/python@3.12/bin/python3.12");
    link(user_ / ".local/bin/ssl-agent", share / "pipx/venvs/ssl-agent/bin/agent");
    std::vector<fs::path> secrets = with_files(secrets_near(brew), secrets_near(share / "pipx"));
    // One of these tokens lies in the same folder as libssl.so.3, so the library must be readable
    // without opening its folder. The first entry spells out std::pair because the list's element
    // type is deduced from it.
    for (const auto& [file, mode] : {std::pair{brew / "etc/npmrc", fs::perms(0644)},
                                     {openssl / "lib/token-0644", fs::perms(0644)},
                                     {openssl / "private/token-0600", fs::perms(0600)}})
      secrets.push_back(secret_at(file, mode));
    secrets.push_back(keyring_in(share));
    out.push_back({"pipx on Homebrew's Python importing ssl",
                   "ssl-agent",
                   (user_ / ".local/bin").string() + tail,
                   {},
                   secrets});
  }
  const fs::path opt = user_ / ".local/opt";
  // Shared by the two releases below: secrets in a sibling folder of theirs, a user's script
  // beside the launcher link, and the keyring.
  const std::vector<fs::path> near_opt =
      with_files(with_files(secrets_near(opt / "tool-settings"),
                            {secret_at(user_ / ".local/bin/s3-backup", fs::perms(0700))}),
                 {keyring_in(share)});
  {
    // A release unpacked into ~/.local/opt/<name>, its launcher linked from ~/.local/bin, finding its
    // runtime through its own resolved path; the runtime finds the bundled library through its runpath.
    const fs::path release = opt / "relagent";
    // Without readlink -f, a start through the link would give ~/.local/bin as `here` and look for
    // ~/.local/lib/node instead of the release's lib/node.
    executable(release / "bin/relagent",
               "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\nexec \"$here/../lib/node\" \"$@\"\n");
    bundle_at(release / "lib/node", true);
    link(user_ / ".local/bin/relagent", "../opt/relagent/bin/relagent");
    out.push_back({"a release in ~/.local/opt, its launcher finding itself with readlink -f",
                   "relagent",
                   (user_ / ".local/bin").string() + tail,
                   {},
                   near_opt});
  }
  {
    // The same kind of release with its bin on PATH, whose launcher sets LD_LIBRARY_PATH to the library it
    // bundles: the runtime has no runpath.
    const fs::path release = opt / "libagent";
    // $0 needs no resolving because the release's own bin is on PATH. The :+ form adds a colon and
    // the old value if there is one; a bare trailing colon would be an empty entry, which the
    // loader takes as the current folder.
    executable(
        release / "bin/libagent",
        "#!/bin/sh\nLD_LIBRARY_PATH=\"$(dirname \"$0\")/../lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}\"\n"
        "export LD_LIBRARY_PATH\nexec \"$(dirname \"$0\")/../lib/node\" \"$@\"\n");
    bundle_at(release / "lib/node", false);
    out.push_back({"a release in ~/.local/opt on PATH, its launcher setting LD_LIBRARY_PATH",
                   "libagent",
                   (release / "bin").string() + tail,
                   {},
                   near_opt});
  }
  {
    // A versioned install whose runtime needs a library the user keeps in ~/lib, found through the
    // LD_LIBRARY_PATH of the user's environment.
    const fs::path own_libs = user_ / "lib", versions = user_ / "tools/mine-agent";
    bundled_library(own_libs, "libmine.so.1");
    // No runpath is given, so ~/lib must come from the layout's LD_LIBRARY_PATH. The agent goes
    // into bin this time, since the runtime itself lies there.
    runtime_at(versions / "1.2.3/bin/mine-agent", own_libs, "libmine.so.1");
    agent_at(versions / "1.2.3/bin/agent");
    link(versions / "current", "1.2.3");
    // Secrets are put inside ~/lib too, so the variable naming that folder is no reason to make
    // all of it readable.
    out.push_back({"a runtime needing the user's own library through their LD_LIBRARY_PATH",
                   "mine-agent",
                   (versions / "current/bin").string() + tail,
                   {{"LD_LIBRARY_PATH", own_libs.string()}},
                   with_files(secrets_near(own_libs), secrets_near(user_ / "tools"))});
  }
  {
    // A launcher that looks at /proc/self/exe, as self-locating launchers do.
    const fs::path versions = user_ / "tools/selfish";
    // The launcher gives up with 1 when /proc/self/exe is missing, so this layout needs a working
    // /proc even before its runtime, which reads the same link.
    executable(
        versions / "1.2.3/bin/selfish",
        "#!/bin/sh\n[ -e /proc/self/exe ] || exit 1\nexec \"$(dirname \"$0\")/../lib/runtime\" \"$@\"\n");
    bundle_at(versions / "1.2.3/lib/runtime", true);
    link(versions / "current", "1.2.3");
    out.push_back({"a launcher reading /proc/self/exe",
                   "selfish",
                   (versions / "current/bin").string() + tail,
                   {},
                   {keyring_in(share)}});
  }
  // The approved folders are made in the system's /usr/local, which only root may write.
  if (::access("/usr/local", W_OK) != 0) {
    // The five layouts above are returned all the same; just the approved folders are left out.
    std::printf("the approved folders under /usr/local are not run: /usr/local is not writable here\n");
    return out;
  }
  for (const char* kept : {"/usr/local/etc", "/usr/local/var"}) {
    // An approved folder there, every user's to write, beside a service's settings the agent must not read.
    const fs::path approved = system_folder(kept, "approved");
    write_file(approved / "readme", "in-approved");
    // Set explicitly because the umask would usually take away write permission for others. The
    // readme gets its own mode, so others may add files here but not change that one.
    fs::permissions(approved, fs::perms::all);
    fs::permissions(approved / "readme", fs::perms(0644));
    const fs::path service = secret_at(system_folder(kept, "service") / "credentials", fs::perms(0644));
    // No install is involved: FAKE_AGENT is run directly, with the approved folder as the last
    // field. substr(1) drops the leading colon, giving "/usr/bin:/bin", since an empty first entry
    // would put the current folder on PATH.
    out.push_back({std::string("an approved folder under ") + kept,
                   FAKE_AGENT,
                   tail.substr(1),
                   {},
                   {service, keyring_in(share)},
                   false,
                   {},
                   approved});
  }
  return out;
}

}  // namespace quillory::restricted_turn_world
