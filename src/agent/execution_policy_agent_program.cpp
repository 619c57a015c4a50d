// What a restricted agent must read to start at all, and to run the harness programs its adapter runs,
// found from what each program is, never from the folder it was found in: the program and the links that
// lead to it; the package it belongs to with the package tree its modules resolve in; the release it lies
// in; its interpreter with that interpreter's own install; a virtual environment's own parts; and a
// version manager's tree where the program or its interpreter is one of that manager's shims. A folder a
// tool shares with what the user keeps (~/.cargo, ~/go, ~/.dotnet, a PATH folder such as ~/bin, a project a
// venv was made in, an npm prefix with its etc, a Homebrew prefix with its etc and var, a dotfiles
// repository) is none of these, so it never comes along whole, whatever its files' modes.
// These are bound read-only; whatever an agent could write, or choose through a link, is never among them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/fsutil.h"
#include "base/process.h"
#include "state/config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::LoaderSettings;
using detail::npm_package_of;
using detail::python_libraries;
using detail::release_folder;
using detail::venv_base;
using detail::within;

namespace {

constexpr int MAX_LINK_STEPS = 16;
// A launcher, the program it runs, that one's interpreter and the shim that interpreter is found through.
constexpr int MAX_DEPTH = 4;
// The search the confinement step's execvp makes when the agent has no PATH.
constexpr std::string_view DEFAULT_SEARCH = "/bin:/usr/bin";
constexpr std::string_view INSTALL_ADVICE =
    ", and no restricted turn shows that folder. Install the harness in a folder of its own (an npm prefix, "
    "pipx, a venv or a version manager) and put that install's program folder on PATH";

struct Reach {
  std::vector<fs::path> writable;  // canonical folders some agent may write
  std::vector<fs::path> held;      // the state directory's adapters and runtime, which every turn reads
  detail::MountTable table;
  // The home, the state directory, the keyring folder and ~/.ssh, by what they are.
  std::vector<detail::UsersOwnPlace> own;
  std::optional<detail::KnownPlace> state;
};

bool lies_in(const std::vector<fs::path>& folders, const fs::path& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return within(f, path); });
}

// Whether an agent chooses what the path is: it lies in a folder some agent may write, as written or
// resolved, or in the state directory under another name, or a link on its way lies in one.
bool agent_chosen(const fs::path& path, const Reach& reach) {
  std::error_code ec;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  const fs::path resolved = ec ? path.lexically_normal() : parent / path.filename();
  // Only the host installs there; the state directory around them is the agents' to write.
  if (lies_in(reach.held, path.lexically_normal()) && lies_in(reach.held, resolved)) return false;
  if (lies_in(reach.writable, path.lexically_normal()) || lies_in(reach.writable, resolved)) return true;
  if (reach.state && detail::lies_inside(resolved, *reach.state, reach.table)) return true;
  for (const auto& folder : detail::link_folders_on_the_way(path))
    if (lies_in(reach.writable, folder)) return true;
  return false;
}

enum class Width { Narrow, Wide, HoldsUsersOwn };
struct Breadth {
  Width width = Width::Narrow;
  std::string_view holds{};  // what of the user's it holds, for HoldsUsersOwn
};

// A folder too wide to hand over whole: the root and its direct folders, one that holds, under any name a
// mount gives them, the home (or is it), the state directory, a keyring folder or ~/.ssh, or one that holds
// a folder some agent may write (that agent's files would become this one's to run).
Breadth too_wide(const fs::path& folder, const Reach& reach) {
  if (std::distance(folder.begin(), folder.end()) < 3) return {Width::Wide};
  const fs::path resolved = canonicalize_or_norm(folder);
  for (const auto& own : reach.own)
    if (own.which == detail::UsersOwn::Home && (detail::name_within(folder.lexically_normal(), own.place) ||
                                                detail::name_within(resolved, own.place)))
      return {Width::HoldsUsersOwn, "the home"};
  if (auto held = detail::users_own_held(folder, reach.own)) return {Width::HoldsUsersOwn, *held};
  const bool holds_writable = std::any_of(
      reach.writable.begin(), reach.writable.end(),
      [&](const fs::path& w) { return within(folder.lexically_normal(), w) || within(resolved, w); });
  return {holds_writable ? Width::Wide : Width::Narrow};
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A regular file at the path itself, a final link not followed.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path, each link it leads through (at most 16 steps, a repeat ends the walk) and where it ends.
std::vector<fs::path> link_chain(const fs::path& path) {
  std::vector<fs::path> chain = {path.lexically_normal()};
  for (int step = 0; step < MAX_LINK_STEPS; ++step) {
    std::error_code ec;
    const fs::path& current = chain.back();
    if (!fs::is_symlink(fs::symlink_status(current, ec))) break;
    const fs::path target = fs::read_symlink(current, ec);
    if (ec) break;
    const fs::path next = (target.is_absolute() ? target : current.parent_path() / target).lexically_normal();
    if (std::find(chain.begin(), chain.end(), next) != chain.end()) break;
    chain.push_back(next);
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec && std::find(chain.begin(), chain.end(), resolved) == chain.end()) chain.push_back(resolved);
  return chain;
}

bool is_shell(std::string_view name) {
  for (std::string_view shell : {"sh", "bash", "dash", "zsh", "ksh", "ash"})
    if (name == shell) return true;
  return false;
}

bool is_python(std::string_view name) {
  return name.starts_with("python");
}

// The places of one agent program and of what it runs, gathered in order, each once.
class Serving {
 public:
  Serving(const Reach& reach, std::string_view search, fs::path agent, LoaderSettings settings)
      : reach_(reach),
        search_(search),
        agent_(std::move(agent)),
        settings_(std::move(settings)),
        libraries_([this](const fs::path& f) { return !loadable(f); }) {
    // Where people keep programs of their own beside the ones they install: every folder of the agent's
    // PATH and of ours (which finds the programs an adapter runs), and ~/bin and ~/.local/bin wherever
    // PATH leaves them.
    std::vector<std::string> folders;
    for (std::string_view list : {search_, std::string_view(std::getenv("PATH") ? std::getenv("PATH") : "")})
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        if (end > at && list[at] == '/') folders.emplace_back(list.substr(at, end - at));
        at = end + 1;
      }
    if (auto home = fsutil::home_dir())
      for (const char* own : {"bin", ".local/bin"}) folders.push_back((*home / own).string());
    for (const auto& folder : folders) {
      path_folders_.insert(fs::path(folder).lexically_normal());
      path_folders_.insert(canonicalize_or_norm(folder));
    }
  }

  std::optional<Error> program(const fs::path& program, std::string_view what, int depth) {
    if (depth > MAX_DEPTH || !served_.insert(program.lexically_normal()).second) return std::nullopt;
    const std::vector<fs::path> chain = link_chain(program);
    // A launcher naming /proc/self/exe, or a link into /dev/fd, names what runs it, not a program of its own.
    if (std::any_of(chain.begin(), chain.end(), [](const fs::path& s) { return detail::kernel_place(s); }))
      return std::nullopt;
    for (const auto& step : chain) {
      if (!agent_chosen(step, reach_)) continue;
      left_out(program, what);
      return std::nullopt;
    }
    for (const auto& step : chain) add(step);
    const fs::path& resolved = chain.back();
    add_files(libraries_.program(resolved, settings_));
    for (const auto& step : chain)
      if (auto refused = version_manager(step)) return refused;
    if (auto refused = package(resolved)) return refused;
    if (auto refused = environment_and_stores(chain, depth)) return refused;
    const auto interpreter = detail::interpreter_of(resolved, search_);
    if (!interpreter) return std::nullopt;
    if (auto refused = this->program(interpreter->path, "the interpreter of the agent's program", depth + 1))
      return refused;
    if (is_python(interpreter->name)) return python_script(resolved, interpreter->path);
    if (is_shell(interpreter->name)) return launcher(program, resolved, depth);
    return std::nullopt;
  }

  std::vector<fs::path> places;

 private:
  void add(const fs::path& place) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  }

  // Files a program loads, each with the links on its way.
  void add_files(const std::vector<fs::path>& files) {
    for (const auto& file : files)
      for (const auto& step : link_chain(file)) add(step);
  }

  // A file a program loads, a shared library or its loader, comes along with the links on its way and
  // never its folder, unless an agent chooses where one of them leads.
  bool loadable(const fs::path& file) const {
    const auto chain = link_chain(file);
    if (std::any_of(chain.begin(), chain.end(), [](const fs::path& s) { return detail::kernel_place(s); }))
      return false;
    if (std::none_of(chain.begin(), chain.end(), [&](const fs::path& s) { return agent_chosen(s, reach_); }))
      return true;
    left_out(file, "a shared library of the agent's program");
    return false;
  }

  static void left_out(const fs::path& path, std::string_view what) {
    std::fprintf(stderr, "execution_policy: %s %s left out of this turn: an agent may write where it leads\n",
                 std::string(what).c_str(), redact_path_shared(path).c_str());
  }

  // A folder the program needs, as it is reached and as it resolves (a link on the way is made in the
  // namespace only where it leads to a place bound). One that holds the user's own places refuses the
  // turn: the harness could not run without it.
  std::optional<Error> need(const fs::path& folder, std::string_view as) {
    if (!is_dir(folder)) return std::nullopt;
    if (agent_chosen(folder, reach_)) {
      left_out(folder, as);
      return std::nullopt;
    }
    if (path_folder(folder))
      return detail::refusal("os_sandbox refused: the agent's program " + redact_path_shared(agent_) +
                             " needs " + redact_path_shared(folder) + " (" + std::string(as) +
                             "), a folder on PATH where the user keeps programs of their own" +
                             std::string(INSTALL_ADVICE));
    const Breadth breadth = too_wide(folder, reach_);
    if (breadth.width == Width::Wide) return std::nullopt;
    if (breadth.width == Width::HoldsUsersOwn)
      return detail::refusal("os_sandbox refused: the agent's program " + redact_path_shared(agent_) +
                             " needs " + redact_path_shared(folder) + " (" + std::string(as) +
                             "), which holds " + std::string(breadth.holds) + std::string(INSTALL_ADVICE));
    add(folder.lexically_normal());
    add(canonicalize_or_norm(folder));
    // What it loads later (a Python install's extension modules, a package's native addons) brings the
    // libraries it needs from outside it.
    add_files(libraries_.modules_in(canonicalize_or_norm(folder), settings_));
    return std::nullopt;
  }

  // The tree of the version manager whose shim the step is: the folder holding `shims` beside the releases
  // it keeps (asdf, mise, pyenv, nodenv, rbenv), with asdf's global version file, or volta's, whose programs
  // link to its `volta-shim`.
  std::optional<Error> version_manager(const fs::path& step) {
    fs::path tree;
    const fs::path folder = step.parent_path();
    if (folder.filename() == "shims" &&
        (is_dir(folder.parent_path() / "versions") || is_dir(folder.parent_path() / "installs")))
      tree = folder.parent_path();
    if (step.filename() == "volta-shim" && folder.filename() == "bin") tree = folder.parent_path();
    if (tree.empty()) return std::nullopt;
    if (auto refused = need(tree, "the version manager's tree its shim runs from")) return refused;
    if (auto home = fsutil::home_dir()) {
      const auto versions = link_chain(*home / ".tool-versions");
      if (is_plain_file(versions.back()) &&
          std::none_of(versions.begin(), versions.end(),
                       [&](const fs::path& s) { return agent_chosen(s, reach_); }))
        for (const auto& step_of : versions) add(step_of);
    }
    return std::nullopt;
  }

  // Above the resolved program, as far as folders hold none of the user's own places: the npm package it
  // belongs to, the outermost node_modules its modules resolve in (hoisted dependencies included), and the
  // release of a versioned install it lies in.
  std::optional<Error> package(const fs::path& resolved) {
    fs::path tree;
    for (fs::path folder = resolved.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
      const bool npm = npm_package_of(folder, resolved);
      const Breadth breadth = too_wide(folder, reach_);
      if (breadth.width != Width::Narrow) {
        if (npm && breadth.width == Width::HoldsUsersOwn) return need(folder, "the package it belongs to");
        break;
      }
      if (npm)
        if (auto refused = need(folder, "the package it belongs to")) return refused;
      if (folder.filename() == "node_modules") tree = folder;
      if (release_folder(folder, resolved))
        if (auto refused = need(folder, "the release it belongs to")) return refused;
    }
    if (!tree.empty()) return need(tree, "the node_modules its modules resolve in");
    return std::nullopt;
  }

  // A Python virtual environment the program lies in (pyvenv.cfg beside its folder or above it): its own
  // parts, with the base interpreter it names; a Python install's standard library above its resolved
  // interpreter; a dotnet tool's own store folder and the runtime installed beside its tools folder.
  std::optional<Error> environment_and_stores(const std::vector<fs::path>& chain, int depth) {
    for (const auto& step : chain)
      for (const fs::path& venv : {step.parent_path(), step.parent_path().parent_path()}) {
        if (!is_plain_file(venv / "pyvenv.cfg")) continue;
        if (auto refused = venv_parts(venv)) return refused;
        if (auto base = venv_base(venv))
          if (auto refused = program(*base, "the base interpreter of its virtual environment", depth + 1))
            return refused;
      }
    const fs::path& resolved = chain.back();
    if (is_python(resolved.filename().string()) && resolved.parent_path().filename() == "bin") {
      const fs::path prefix = resolved.parent_path().parent_path();
      const auto libraries = python_libraries(prefix);
      if (!libraries.empty() && too_wide(prefix, reach_).width == Width::Narrow)
        return need(prefix, "its interpreter's own install");
      for (const auto& library : libraries)
        if (auto refused = need(library, "its interpreter's standard library")) return refused;
    }
    const fs::path& found = chain.front();
    std::string name = found.filename().string();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const fs::path tools = found.parent_path();
    if (is_dir(tools / ".store" / name)) {
      if (auto refused = need(tools / ".store" / name, "its dotnet tool store")) return refused;
      const fs::path runtime = tools.parent_path();
      if (is_plain_file(runtime / "dotnet") && is_dir(runtime / "host" / "fxr")) {
        add(runtime / "dotnet");
        for (const char* part : {"host", "shared"})
          if (auto refused = need(runtime / part, "the dotnet runtime")) return refused;
      }
    }
    return std::nullopt;
  }

  // A virtual environment's own parts and its pyvenv.cfg, which its interpreter reads; never the folder it
  // was made in (`virtualenv .` in a project).
  std::optional<Error> venv_parts(const fs::path& venv) {
    const fs::path cfg = venv / "pyvenv.cfg";
    if (agent_chosen(cfg, reach_)) {
      left_out(cfg, "its virtual environment");
      return std::nullopt;
    }
    for (const auto& part : detail::venv_parts(venv))
      if (auto refused = need(part, "its virtual environment")) return refused;
    add(cfg.lexically_normal());
    add(canonicalize_or_norm(cfg));
    return std::nullopt;
  }

  // A Python script imports first from its own folder: it comes along when the script imports from it,
  // or when it is a package or a clone with its project file; never for another script lying there (a
  // PATH folder, the home). Outside a virtual environment the script imports from the user's
  // site-packages of its interpreter's version (pip install --user).
  std::optional<Error> python_script(const fs::path& resolved, const fs::path& interpreter) {
    const fs::path folder = resolved.parent_path();
    if (detail::python_imports_from(resolved, folder)) {
      if (auto refused = need(folder, "the folder its modules are imported from")) return refused;
    } else if (detail::python_project_folder(folder) && !path_folder(folder) &&
               too_wide(folder, reach_).width == Width::Narrow) {
      if (auto refused = need(folder, "the clone it belongs to")) return refused;
    }
    const std::string version = canonicalize_or_norm(interpreter).filename().string();
    const bool in_venv = is_plain_file(interpreter.parent_path() / "pyvenv.cfg") ||
                         is_plain_file(interpreter.parent_path().parent_path() / "pyvenv.cfg");
    if (in_venv || !version.starts_with("python") || version.find('.') == std::string::npos)
      return std::nullopt;
    const auto home = fsutil::home_dir();
    if (!home) return std::nullopt;
    return need(*home / ".local" / "lib" / version / "site-packages",
                "the user's site-packages it imports from");
  }

  // The programs a launcher script runs (a native installer's launcher, a pnpm shim, a wrapper), each served
  // as the agent's program is: what it is decides what comes along, not where it lies.
  std::optional<Error> launcher(const fs::path& program, const fs::path& resolved, int depth) {
    // $0 is the program as started; what it resolves to when the launcher reads it as a link's target.
    detail::Launched launched = detail::launched_by(resolved, program, search_);
    if (resolved.parent_path() != program.parent_path()) {
      const auto more = detail::launched_by(resolved, resolved, search_);
      launched.programs.insert(launched.programs.end(), more.programs.begin(), more.programs.end());
      launched.library_path.insert(launched.library_path.end(), more.library_path.begin(),
                                   more.library_path.end());
      launched.preload.insert(launched.preload.end(), more.preload.begin(), more.preload.end());
    }
    // What it runs inherits the library path it sets before the one it was given.
    const LoaderSettings given = settings_;
    settings_.library_path = launched.library_path;
    settings_.library_path.insert(settings_.library_path.end(), given.library_path.begin(),
                                  given.library_path.end());
    settings_.preload.insert(settings_.preload.end(), launched.preload.begin(), launched.preload.end());
    auto refused = run_targets(launched.programs, depth);
    settings_ = given;
    return refused;
  }

  std::optional<Error> run_targets(const std::vector<fs::path>& targets, int depth) {
    for (const auto& target : targets) {
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool in_node_modules = false;
      for (const auto& name : target) in_node_modules = in_node_modules || name == "node_modules";
      if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 && !in_node_modules) continue;
      if (auto refused = this->program(target, "a program the agent's launcher runs", depth + 1))
        return refused;
    }
    return std::nullopt;
  }

  // A folder on PATH, as reached or resolved, that is not software by what it is: a venv's own `bin` holds
  // what the venv installed (but for a venv made right in the home, whose bin is ~/bin), a release folder
  // (a bundle unpacked into /opt and put on PATH) the release.
  bool path_folder(const fs::path& folder) const {
    const fs::path venv = folder.parent_path();
    if (is_plain_file(venv / "pyvenv.cfg") && too_wide(venv, reach_).width == Width::Narrow) return false;
    if (release_folder(canonicalize_or_norm(folder))) return false;
    return path_folders_.contains(folder.lexically_normal()) ||
           path_folders_.contains(canonicalize_or_norm(folder));
  }

  const Reach& reach_;
  std::string_view search_;
  fs::path agent_;
  LoaderSettings settings_;  // the loader's, for the program being served
  detail::LibrarySearch libraries_;
  std::set<fs::path> served_;
  std::set<fs::path> path_folders_;
};

Reach reach_of(const ExecutionPolicy& policy) {
  Reach reach;
  reach.writable = policy.agent_writable;
  reach.writable.insert(reach.writable.end(), policy.roots.begin(), policy.roots.end());
  if (!policy.cwd.empty()) reach.writable.push_back(policy.cwd);
  if (auto dir = config::dir()) {
    const fs::path state = canonicalize_or_norm(*dir);
    reach.writable.push_back(state);
    reach.held = {state / "adapters", state / "runtime"};
  }
  // Unreadable, it knows each place by its own name alone; the check of the runtime's own programs, which
  // runs first, refuses the turn then.
  if (auto table = detail::MountTable::read()) reach.table = std::move(*table);
  reach.own = detail::users_own_places(reach.table);
  if (auto dir = config::dir()) reach.state = detail::know(*dir, reach.table);
  return reach;
}

// The places of one program found at `program`, or the refusal when it lies right in a folder holding the
// user's own places or needs such a folder.
std::expected<std::vector<fs::path>, Error> places_of(const Reach& reach, const fs::path& program,
                                                      std::string_view search,
                                                      const LoaderSettings& settings) {
  // Nothing of what a program lying right beside the user's own places shares its folder with can be told
  // apart from what the user keeps there.
  const fs::path folder = program.parent_path();
  if (const Breadth beside = too_wide(folder, reach); beside.width == Width::HoldsUsersOwn)
    return std::unexpected(detail::refusal("os_sandbox refused: the agent's program " +
                                           redact_path_shared(program) + " lies right in " +
                                           redact_path_shared(folder) + ", which holds " +
                                           std::string(beside.holds) + std::string(INSTALL_ADVICE)));
  Serving serving(reach, search, program, settings);
  if (auto refused = serving.program(program, "the agent's program", 0)) return std::unexpected(*refused);
  std::vector<fs::path> places = std::move(serving.places);
  // The system places and the state directory's adapters and runtime are there already; a link made
  // again inside a system place would land on the link the namespace has for /bin, /lib and the others
  // where they lead into /usr.
  std::erase_if(places, [&](const fs::path& place) {
    return lies_in(reach.held, place) ||
           std::any_of(std::begin(detail::SYSTEM_PLACES), std::end(detail::SYSTEM_PLACES),
                       [&](std::string_view system) { return within(fs::path(system), place); });
  });
  return places;
}

}  // namespace

std::expected<std::vector<fs::path>, Error> agent_program_places(const ExecutionPolicy& policy,
                                                                 const std::vector<std::string>& command,
                                                                 std::optional<std::string_view> path_env,
                                                                 const std::vector<EnvPair>& env) {
  if (command.empty()) return std::vector<fs::path>{};
  const std::string_view search = path_env ? *path_env : DEFAULT_SEARCH;
  fs::path program(command.front());
  if (command.front().find('/') == std::string::npos) {
    auto found = process::find_program(command.front(), search);
    if (!found) return std::vector<fs::path>{};  // the confinement step says so when it cannot run it
    program = std::move(*found);
  } else if (program.is_relative()) {
    program = policy.cwd / program;
  }
  std::string_view library_path, preload;
  for (const auto& [name, value] : env) {
    if (name == "LD_LIBRARY_PATH") library_path = value;
    if (name == "LD_PRELOAD") preload = value;
  }
  return places_of(reach_of(policy), program.lexically_normal(), search,
                   detail::loader_settings(library_path, preload));
}

std::expected<std::vector<fs::path>, Error> tool_places(const ExecutionPolicy& policy,
                                                        const std::vector<fs::path>& tools,
                                                        std::optional<std::string_view> path_env) {
  const std::string_view search = path_env ? *path_env : DEFAULT_SEARCH;
  const Reach reach = reach_of(policy);
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  const char* preload = std::getenv("LD_PRELOAD");
  const LoaderSettings settings =
      detail::loader_settings(library_path ? library_path : "", preload ? preload : "");
  // A link's target is served with the link, as the agent's own program's chain is: on its own it would be
  // taken for a program found where it lies.
  std::set<fs::path> reached;
  for (const auto& tool : tools) {
    if (is_dir(tool)) continue;
    const auto chain = link_chain(tool);
    reached.insert(std::next(chain.begin()), chain.end());
  }
  std::vector<fs::path> out;
  const auto add = [&](const fs::path& place) {
    if (std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
  };
  for (const auto& tool : tools) {
    if (is_dir(tool)) {
      add(tool);
      continue;
    }
    if (reached.contains(tool.lexically_normal())) continue;
    auto places = places_of(reach, tool.lexically_normal(), search, settings);
    if (!places) return std::unexpected(places.error());
    for (const auto& place : *places) add(place);
  }
  return out;
}

}  // namespace quillory::execution_policy
