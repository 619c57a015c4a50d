// What a restricted agent must read to start at all: the program its command names, wherever the user
// installed it (a user npm prefix or nvm puts it in the home, which the namespace does not hold), the links
// that lead to it, the package it belongs to and the interpreter its first line names. These are bound
// read-only; whatever an agent could write, or choose through a link, is never among them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "state/config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::within;

namespace {

constexpr int MAX_LINK_STEPS = 16;
// What the kernel reads of a script to find its interpreter.
constexpr std::size_t SCRIPT_HEAD = 256;
// The search the confinement step's execvp makes when the agent has no PATH.
constexpr std::string_view DEFAULT_SEARCH = "/bin:/usr/bin";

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

enum class Width { Narrow, Wide, HoldsUsersOwn, HoldsHome, HoldsPrivateFile };
struct Breadth {
  Width width = Width::Narrow;
  std::string_view holds{};  // what of the user's it holds, for the Holds... widths
};

constexpr std::string_view PRIVATE_FILE = "a file only its owner may read";

// Whether the folder holds, right in it, a file only its owner may read and not run: a credentials file a
// tool keeps beside its install (~/.cargo/credentials.toml), which makes the folder the user's as much as
// the tool's. A script of the owner's alone (0700) is a program, not a secret.
bool holds_private_file(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator entries(folder, ec), end; !ec && entries != end; entries.increment(ec)) {
    struct stat st {};
    if (::lstat(entries->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IRGRP | S_IROTH | S_IXUSR)) == 0)
      return true;
  }
  return false;
}

// A folder too wide to hand over whole: the root and its direct folders, one that holds, under any name a
// mount gives them, the home (or is it), the state directory, a keyring folder or ~/.ssh, or one that holds
// a folder some agent may write (that agent's files would become this one's to run), or a file only its
// owner may read. A folder right inside the home is no wider than what it holds: a version manager's or a
// venv's own (~/.volta, ~/.venv).
Breadth too_wide(const fs::path& folder, const Reach& reach) {
  if (std::distance(folder.begin(), folder.end()) < 3) return {Width::Wide};
  const fs::path resolved = canonicalize_or_norm(folder);
  for (const auto& own : reach.own)
    if (own.which == detail::UsersOwn::Home && (detail::name_within(folder.lexically_normal(), own.place) ||
                                                detail::name_within(resolved, own.place)))
      return {Width::HoldsHome, "the home"};
  if (auto held = detail::users_own_held(folder, reach.own)) return {Width::HoldsUsersOwn, *held};
  const bool holds_writable = std::any_of(
      reach.writable.begin(), reach.writable.end(),
      [&](const fs::path& w) { return within(folder.lexically_normal(), w) || within(resolved, w); });
  if (holds_writable) return {Width::Wide};
  if (holds_private_file(folder)) return {Width::HoldsPrivateFile, PRIVATE_FILE};
  return {Width::Narrow};
}

// Said for a package folder left out because it holds one of the user's own places or files.
void package_left_out(const fs::path& folder, const Breadth& breadth) {
  std::fprintf(stderr,
               "execution_policy: package folder %s of the agent's program left out of this turn: it holds "
               "%s; only the program's own files are bound\n",
               redact_path_shared(folder).c_str(), std::string(breadth.holds).c_str());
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

// The folder of the package the program belongs to: the one holding the `package.json` nearest above the
// resolved program (an npm package whose program is not in a `bin` folder of its own).
std::optional<fs::path> npm_package_folder(const fs::path& resolved, const Reach& reach) {
  for (fs::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    const bool package = ::lstat((folder / "package.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const Breadth breadth = too_wide(folder, reach);
    if (breadth.width != Width::Narrow) {
      if (package && !breadth.holds.empty()) package_left_out(folder, breadth);
      return std::nullopt;
    }
    if (package) return folder;
  }
}

// The interpreter the script's first line names: its path, or with `env` the program it looks up on PATH.
std::optional<fs::path> interpreter_of(const fs::path& resolved, std::string_view path_env) {
  fd::Fd file(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char head[SCRIPT_HEAD];
  const ssize_t n = ::read(file.get(), head, sizeof head);
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    const auto begin = line.find_first_not_of(" \t", at);
    if (begin == std::string_view::npos) break;
    const auto end = std::min(line.find_first_of(" \t", begin), line.size());
    words.push_back(line.substr(begin, end - begin));
    at = end;
  }
  if (words.empty() || !words[0].starts_with('/')) return std::nullopt;
  if (fs::path(words[0]).filename() != "env") return fs::path(words[0]);
  // env's options and NAME=VALUE settings come before the program it runs.
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with('-') || words[i].find('=') != std::string_view::npos) continue;
    auto found = process::find_program(words[i], path_env);
    return found ? std::optional<fs::path>(*found) : std::nullopt;
  }
  return std::nullopt;
}

void left_out(const fs::path& path, std::string_view what) {
  std::fprintf(stderr, "execution_policy: %s %s left out of this turn: an agent may write where it leads\n",
               std::string(what).c_str(), redact_path_shared(path).c_str());
}

// The chain of a program as places, when no agent chooses any of it.
std::optional<std::vector<fs::path>> chain_places(const fs::path& program, const Reach& reach,
                                                  std::string_view what) {
  std::vector<fs::path> chain = link_chain(program);
  for (const auto& step : chain) {
    if (!agent_chosen(step, reach)) continue;
    left_out(program, what);
    return std::nullopt;
  }
  return chain;
}

// The install root of a program found in `folder` (the folder on PATH that holds it, as reached): the folder
// holding that one, where a version manager, a Python environment or a versioned install keeps what its
// programs run (~/.volta, ~/.asdf, a venv with its pyvenv.cfg, /opt/agent/current). It is handed over
// whole where it can be; a prefix that also holds one of the user's own places below the home (~/.local,
// beside the keyring's files) or a file only its owner may read gives its program folder and the `lib`
// beside it instead, where the user site-packages and node_modules lie. The home and what holds it give
// nothing: a program in ~/bin brings its own files alone. A program folder that itself holds one of the
// user's own places cannot be served.
std::expected<std::vector<fs::path>, Error> install_root(const fs::path& folder, const fs::path& program,
                                                         const Reach& reach) {
  const Breadth own_folder = too_wide(folder, reach);
  if (own_folder.width == Width::HoldsUsersOwn || own_folder.width == Width::HoldsHome)
    return std::unexpected(detail::refusal(
        "os_sandbox refused: the agent's program " + redact_path_shared(program) + " lies right in " +
        redact_path_shared(folder) + ", which holds " + std::string(own_folder.holds) +
        ", and no restricted turn shows that folder. Install the harness in a folder of its own (an npm "
        "prefix, pipx, a venv or a version manager) and put that install's program folder on PATH"));
  const fs::path prefix = folder.parent_path();
  if (agent_chosen(prefix, reach)) return std::vector<fs::path>{};
  const Breadth whole = too_wide(prefix, reach);
  if (whole.width == Width::Narrow) return std::vector<fs::path>{prefix};
  if (whole.width != Width::HoldsUsersOwn && whole.width != Width::HoldsPrivateFile)
    return std::vector<fs::path>{};
  std::vector<fs::path> out;
  for (const fs::path& part : {folder, prefix / "lib"}) {
    std::error_code ec;
    if (fs::is_directory(part, ec) && !agent_chosen(part, reach) &&
        too_wide(part, reach).width == Width::Narrow)
      out.push_back(part);
  }
  std::fprintf(stderr,
               "execution_policy: install root %s of the agent's program left out of this turn: it holds %s; "
               "its program and library folders are bound instead\n",
               redact_path_shared(prefix).c_str(), std::string(whole.holds).c_str());
  return out;
}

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

}  // namespace

std::expected<std::vector<fs::path>, Error> agent_program_places(const ExecutionPolicy& policy,
                                                                 const std::vector<std::string>& command,
                                                                 std::optional<std::string_view> path_env) {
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
  const Reach reach = reach_of(policy);
  auto chain = chain_places(program, reach, "the agent's program");
  if (!chain) return std::vector<fs::path>{};
  std::vector<fs::path> places = *chain;
  auto add = [&](const fs::path& place) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
  };
  for (const auto& step : *chain) {
    const fs::path folder = step.parent_path();
    if (folder.filename() != "bin") continue;
    const Breadth breadth = too_wide(folder.parent_path(), reach);
    if (breadth.width == Width::Narrow) add(folder.parent_path());
    if (breadth.width == Width::HoldsUsersOwn || breadth.width == Width::HoldsPrivateFile)
      package_left_out(folder.parent_path(), breadth);
  }
  const fs::path& resolved = chain->back();
  if (auto package = npm_package_folder(resolved, reach)) add(*package);
  auto root = install_root(program.lexically_normal().parent_path(), program, reach);
  if (!root) return std::unexpected(root.error());
  // A link on the way is made in the namespace only where it leads to a place bound.
  for (const auto& place : *root) {
    add(place);
    add(canonicalize_or_norm(place));
  }
  if (auto interpreter = interpreter_of(resolved, search))
    if (auto steps = chain_places(*interpreter, reach, "the interpreter of the agent's program"))
      for (const auto& step : *steps) add(step);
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

}  // namespace quillory::execution_policy
