// The sandbox program, and on Linux the restricted run itself: bubblewrap starts the agent in a mount
// namespace that holds only the places the turn's profile allows, each at its own path, so the profile file
// stays the record of the policy and the namespace is its enforcement.
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "agent/execution_policy.h"
#include "agent/execution_policy_internal.h"
#include "base/process.h"
#include "base/text.h"
#include "build_config.h"

namespace quillory::execution_policy {

namespace fs = std::filesystem;
using detail::path_text;
using detail::refusal;
using detail::within;

namespace {

#ifdef __linux__
constexpr const char* BUILT_IN_PROGRAM = build::BUBBLEWRAP;
#else
constexpr const char* BUILT_IN_PROGRAM = build::SANDBOX_EXEC;
#endif

std::mutex program_mutex;  // guards the two below; held through a trial so that one runs at a time
std::optional<fs::path> program_override;
std::map<std::string, SandboxTrial>& kept_trials() {
  static std::map<std::string, SandboxTrial> trials;
  return trials;
}

// ---- the namespace ----

enum class Access { Read, Write };

struct Place {
  Access access;
  fs::path path;
  int fd = -1;  // opened and checked already: bound by this descriptor, never looked up again by name
};

// The state directory is hidden whole except the three places of it the agent needs, and wherever else a
// mount shows it or a part of it, hidden whole.
struct StateDirRule {
  fs::path dir;
  std::vector<fs::path> open;
  std::vector<fs::path> other_names{};
};

bool under_other_name(const StateDirRule* state, const fs::path& path) {
  return state && std::any_of(state->other_names.begin(), state->other_names.end(),
                              [&](const fs::path& name) { return within(name, path); });
}

bool hidden_by_state(const StateDirRule* state, const fs::path& path) {
  if (under_other_name(state, path)) return true;
  if (!state || !within(state->dir, path)) return false;
  return std::none_of(state->open.begin(), state->open.end(),
                      [&](const fs::path& open) { return within(open, path); });
}

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

// What every restricted run starts with, before its places: its own session (no input pushed into the
// user's terminal), its own process ids (ended whole with the process bubblewrap runs as, which dies with
// us; and the user's other processes, whose /proc entries lead to their files, out of sight), no
// capabilities even when started by root.
const std::vector<std::string> NAMESPACE_FLAGS = {"--unshare-pid", "--new-session", "--die-with-parent",
                                                  "--cap-drop", "ALL"};

// The kernel's settings in a fresh /proc stay writable to an agent started by root: the kernel checks
// those writes by user id, not by capability (a pipe in kernel/core_pattern runs a program as host root).
// They are bound read-only over themselves where the kernel has them; /sys is not there at all.
constexpr std::string_view KERNEL_PLACES[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus",
                                              "/proc/fs"};

// The text the kernel gives for what the descriptor is open on; empty when it cannot say.
std::string opened_path(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Name resolution is part of the network the profile allows; /etc/resolv.conf is often a link into /run,
// which is not otherwise held.
void add_resolver_target(std::vector<Place>& wanted) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status("/etc/resolv.conf", ec))) {
    const fs::path target = fs::canonical("/etc/resolv.conf", ec);
    if (!ec && fs::is_regular_file(target, ec)) wanted.push_back({Access::Read, target});
  }
}

// The links met on the way to the path, each at its own path with where it leads (resolved), in the order
// met. Past a link the walk goes on from where it leads, so a folder link shared by several places (a
// `current` link, a home reached through `/home -> var/home`) is one entry for all of them, and no link
// lies below another: bubblewrap would find the folders the first one made in the second one's place.
// Empty when a name on the way is missing or the links go round.
std::vector<std::pair<fs::path, fs::path>> links_on_the_way(const fs::path& path) {
  std::vector<std::pair<fs::path, fs::path>> out;
  fs::path walked;
  for (const auto& name : path.lexically_normal()) {
    if (name.empty()) continue;
    const fs::path next = walked.empty() ? name : walked / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      walked = next;
      continue;
    }
    std::error_code ec;
    fs::path target = fs::canonical(next, ec);
    if (ec) return {};
    out.emplace_back(next, target);
    walked = std::move(target);
  }
  return out;
}

// The wanted places that exist and are not hidden, split into those bound at their own path (parents
// first; at one path the write access first, so the read one is found covered) and the links on the way to
// those that are or pass through one, each link once.
struct Layout {
  std::vector<Place> binds;
  std::vector<std::pair<fs::path, fs::path>> links;  // own path, resolved target
};
Layout laid_out(std::vector<Place> wanted, const StateDirRule* state) {
  Layout out;
  std::error_code ec;
  for (auto& place : wanted) {
    if (place.fd >= 0) {
      out.binds.push_back(place);
      continue;
    }
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) != 0) continue;
    const fs::path target = fs::canonical(place.path, ec);
    if (ec || hidden_by_state(state, target) || hidden_by_state(state, place.path)) continue;
    if (target == place.path.lexically_normal()) {
      out.binds.push_back({place.access, target});
      continue;
    }
    for (auto& link : links_on_the_way(place.path))
      if (std::none_of(out.links.begin(), out.links.end(),
                       [&](const auto& l) { return l.first == link.first; }))
        out.links.push_back(std::move(link));
  }
  std::sort(out.binds.begin(), out.binds.end(), [](const Place& a, const Place& b) {
    const auto da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    if (a.path != b.path) return a.path < b.path;
    return a.access == Access::Write && b.access == Access::Read;
  });
  return out;
}

// The mount arguments as they are written, with what they hold so far: the places bound, the links made,
// the cover over the state directory and the confinement's covers.
class Mounts {
 public:
  // A system place holding the state directory must not show it: it is covered with an empty read-only
  // directory that keeps only mount points for the places of it that stay open. The confinement's covers
  // are made the same way, each once what holds it is bound and before what it holds: a folder granted to
  // the turn inside one is bound over it, and one a grant holds is not made at all.
  Mounts(const StateDirRule* state, const std::vector<Place>& binds, std::vector<detail::Cover> covers,
         std::vector<fd::Fd>& passed)
      : state_(state), passed_(passed), binds_(binds) {
    cover_ = state && std::any_of(binds.begin(), binds.end(),
                                  [&](const Place& b) { return within(b.path, state->dir); });
    std::erase_if(covers, [&](const detail::Cover& c) {
      return std::any_of(binds.begin(), binds.end(),
                         [&](const Place& b) { return b.access == Access::Write && within(b.path, c.path); });
    });
    std::stable_sort(covers.begin(), covers.end(),
                     [](const auto& a, const auto& b) { return depth(a.path) < depth(b.path); });
    pending_covers_ = std::move(covers);
  }

  // A place bound by a descriptor, unless already held with at least its access.
  void bind(const Place& place) {
    cover_above(depth(place.path));
    if (covered(place.path, place.access) || hidden_.contains(place.path)) return;
    // Only a descriptor actually bound is passed on: bubblewrap closes those, any other would reach the
    // agent as a way out of its namespace.
    fd::Fd fd(place.fd >= 0 ? ::fcntl(place.fd, F_DUPFD_CLOEXEC, 0)
                            : detail::open_checked(place.path).release());
    if (!fd.valid()) {
      std::fprintf(stderr,
                   "execution_policy: %s left out of this turn: it no longer leads to the place checked\n",
                   redact_path_shared(place.path).c_str());
      return;
    }
    if (cover_ && depth(place.path) > depth(state_->dir)) cover_state();
    held_.push_back(place);
    const int number = FIRST_PASSED_FD + static_cast<int>(passed_.size());
    passed_.push_back(std::move(fd));
    args_.insert(args_.end(), {place.access == Access::Write ? "--bind-fd" : "--ro-bind-fd",
                               std::to_string(number), place.path.native()});
  }

  // The state directory's cover, once, before the first place below it.
  void cover_state() {
    if (!cover_ || covered_state_) return;
    covered_state_ = true;
    args_.insert(args_.end(), {"--tmpfs", state_->dir.native()});
    for (const auto& open : state_->open)
      if (within(state_->dir, open)) args_.insert(args_.end(), {"--dir", open.native()});
    args_.insert(args_.end(), {"--remount-ro", state_->dir.native()});
  }

  // The confinement's covers not yet made that lie above `below` (a depth): made before what lies deeper.
  // A place bound inside a folder covered gets its mount point; a file there stays covered.
  void cover_above(std::size_t below) {
    while (next_cover_ < pending_covers_.size() && depth(pending_covers_[next_cover_].path) < below) {
      const detail::Cover& c = pending_covers_[next_cover_++];
      if (!c.folder) {
        args_.insert(args_.end(), {"--ro-bind", "/dev/null", c.path.native()});
        continue;
      }
      args_.insert(args_.end(), {"--tmpfs", c.path.native()});
      for (const auto& b : binds_) {
        if (b.path == c.path || !within(c.path, b.path)) continue;
        struct stat st {};
        const bool folder = b.fd >= 0 ? ::fstat(b.fd, &st) == 0 && S_ISDIR(st.st_mode)
                                      : ::stat(b.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder)
          args_.insert(args_.end(), {"--dir", b.path.native()});
        else
          hidden_.insert(b.path);
      }
      args_.insert(args_.end(), {"--remount-ro", c.path.native()});
      made_covers_.push_back(c.path);
    }
  }

  // The state directory's other names that a place held shows, each covered with an empty read-only
  // directory once the places are bound.
  void cover_other_names() {
    if (!state_) return;
    for (const auto& name : state_->other_names)
      if (covered(name, Access::Read))
        args_.insert(args_.end(), {"--tmpfs", name.native(), "--remount-ro", name.native()});
  }

  // A link at its own path to its resolved target, when the path is not held and the target is, or holds
  // a place held (a folder link on the way to a program).
  void link(const fs::path& own, const fs::path& target) {
    if (covered(own, Access::Read)) return;  // already there, as the link it is
    if (!covered(target, Access::Read) &&
        std::none_of(held_.begin(), held_.end(), [&](const Place& h) { return within(target, h.path); }))
      return;
    args_.insert(args_.end(), {"--symlink", target.native(), own.native()});
  }

  std::vector<std::string> take() { return std::move(args_); }

 private:
  bool covered(const fs::path& path, Access access) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Place& h) {
      if (!within(h.path, path) || (h.access == Access::Read && access == Access::Write)) return false;
      // What a cover lies between shows the cover, not the place held outside it.
      for (const auto& made : made_covers_)
        if (within(made, path) && !within(made, h.path)) return false;
      return !(cover_ && within(state_->dir, path) && !within(state_->dir, h.path));
    });
  }

  const StateDirRule* state_;
  std::vector<fd::Fd>& passed_;
  const std::vector<Place>& binds_;
  std::vector<detail::Cover> pending_covers_;
  std::size_t next_cover_ = 0;
  std::vector<fs::path> made_covers_;
  std::set<fs::path> hidden_;
  bool cover_ = false;
  bool covered_state_ = false;
  std::vector<Place> held_;
  std::vector<std::string> args_;
};

// Mount arguments for the wanted places. Places are bound at their own paths, parents before what lies
// inside them, and a place already held with at least its access is not bound again. A place that is or
// passes through links becomes those links, each pointing at its resolved target, when the target lies in
// a place held or holds one; otherwise they are left out rather than followed somewhere the profile does not
// allow. Each place is
// bound by a descriptor, added to `passed`: one opened already is taken as it is, the others are opened
// here as they were checked, or left out.
std::vector<std::string> mount_arguments(std::vector<Place> wanted, const StateDirRule* state,
                                         std::vector<detail::Cover> covers, std::vector<fd::Fd>& passed) {
  add_resolver_target(wanted);
  const Layout layout = laid_out(std::move(wanted), state);
  Mounts mounts(state, layout.binds, std::move(covers), passed);
  for (const auto& place : layout.binds) mounts.bind(place);
  mounts.cover_above(SIZE_MAX);
  mounts.cover_state();
  mounts.cover_other_names();
  for (const auto& [own, target] : layout.links) mounts.link(own, target);
  return mounts.take();
}

std::vector<std::string> head_arguments() {
  std::vector<std::string> args = NAMESPACE_FLAGS;
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
  for (std::string_view place : KERNEL_PLACES)
    args.insert(args.end(), {"--ro-bind-try", std::string(place), std::string(place)});
  // A /tmp of its own, writable as the profile says: the host's holds the session bus and other sockets.
  args.insert(args.end(), {"--perms", "1777", "--tmpfs", "/tmp"});
  return args;
}

std::vector<Place> system_places() {
  std::vector<Place> places;
  for (std::string_view place : detail::SYSTEM_PLACES) places.push_back({Access::Read, fs::path(place)});
  return places;
}

// The working directory and roots as the agent may get them: each approved directory opened once, kept
// only when no link lies in its place or on its way (an agent may since have put one there, in this turn's
// folders or another's). The descriptors go into `opened`.
std::vector<Place> open_approved(const ExecutionPolicy& policy, std::vector<fd::Fd>& opened) {
  std::vector<fs::path> wanted = {policy.cwd};
  wanted.insert(wanted.end(), policy.roots.begin(), policy.roots.end());
  std::vector<Place> out;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const fs::path& approved = wanted[i];
    fd::Fd fd = detail::open_checked(approved, O_DIRECTORY);
    if (!fd.valid()) {
      std::fprintf(
          stderr,
          "execution_policy: %s %s left out of this turn: it no longer leads to the approved folder\n",
          i == 0 ? "working directory" : "workspace root", redact_path_shared(approved).c_str());
      continue;
    }
    out.push_back({Access::Write, approved, fd.get()});
    opened.push_back(std::move(fd));
  }
  return out;
}

// The turn's own folders of agent-scratch, each at the path its descriptor is open on.
std::vector<Place> own_places(const std::vector<const TurnFolder*>& own) {
  std::vector<Place> out;
  for (const TurnFolder* folder : own) {
    if (!folder || folder->empty()) continue;
    const std::string at = opened_path(folder->fd());
    out.push_back({Access::Write, at.empty() ? folder->path() : fs::path(at), folder->fd()});
  }
  return out;
}

// Inside the state directory the profile's later rules win over its root lines: the turn's own folders
// stay writable, adapters and runtime become read only, the rest is left out.
std::vector<Place> as_the_profile_orders(std::vector<Place> approved, const detail::SandboxPlaces& places,
                                         const std::vector<Place>& own, const StateDirRule& state) {
  std::vector<Place> out;
  for (auto& place : approved) {
    // Under another name the state directory, or the part of it shown, is hidden whole, the turn's own
    // folders included.
    if (under_other_name(&state, place.path)) {
      std::fprintf(stderr,
                   "execution_policy: %s left out of this turn: it lies in the state directory under another "
                   "name\n",
                   redact_path_shared(place.path).c_str());
      continue;
    }
    const bool owned =
        std::any_of(own.begin(), own.end(), [&](const Place& o) { return within(o.path, place.path); });
    if (within(places.state_dir, place.path) && !owned) {
      if (!within(places.adapters, place.path) && !within(places.runtime, place.path)) continue;
      place.access = Access::Read;
    }
    out.push_back(std::move(place));
  }
  return out;
}

// The call for the places, the approved ones and the turn's own folders opened already, and the places of
// the agent's program.
std::expected<BubblewrapCall, Error> arguments_from(const ExecutionPolicy& policy,
                                                    const detail::SandboxPlaces& places,
                                                    std::vector<Place> approved,
                                                    const std::vector<const TurnFolder*>& own_folders,
                                                    const std::vector<fs::path>& program) {
  const std::vector<Place> own = own_places(own_folders);
  auto table = detail::MountTable::read();
  if (!table)
    return std::unexpected(refusal("os_sandbox refused: cannot read the mount table: " + table.error()));
  StateDirRule state{places.state_dir, {places.adapters, places.runtime}};
  if (const auto known = detail::know(places.state_dir, *table))
    for (const auto& name : known->names)
      if (!within(places.state_dir, name)) state.other_names.push_back(name);
  // A mount of a part of it (agent-scratch, with other turns' homes) is hidden as the whole is.
  for (const auto& part : table->parts_shown(places.state_dir)) state.other_names.push_back(part);
  std::vector<Place> wanted = system_places();
  for (auto& place : as_the_profile_orders(std::move(approved), places, own, state))
    wanted.push_back(std::move(place));
  wanted.push_back({Access::Read, places.adapters});
  wanted.push_back({Access::Read, places.runtime});
  for (const auto& place : own) {
    wanted.push_back(place);
    state.open.push_back(place.path);
  }
  const auto users_own = detail::users_own_places(*table);
  for (const auto& [kind, literal] : places.tools) {
    if (auto held = detail::users_own_held(literal, users_own)) {
      std::fprintf(stderr, "execution_policy: tool path %s left out of this turn: it holds %s\n",
                   redact_path_shared(literal).c_str(), std::string(*held).c_str());
      continue;
    }
    wanted.push_back({Access::Read, literal});
  }
  for (const auto& place : program) wanted.push_back({Access::Read, place});

  BubblewrapCall call;
  call.args = head_arguments();
  auto mounts = mount_arguments(std::move(wanted), &state, detail::confinement_covers(), call.descriptors);
  call.args.insert(call.args.end(), mounts.begin(), mounts.end());
  if (auto confined = detail::confine_agent(call); !confined) return std::unexpected(confined.error());
  // bubblewrap's report of the namespace's first process, whose end the turn's folders wait for.
  auto ending = NamespaceEnd::make();
  if (!ending) return std::unexpected(ending.error());
  const int status_number = FIRST_PASSED_FD + static_cast<int>(call.descriptors.size());
  call.descriptors.push_back(std::move(ending->second));
  call.args.insert(call.args.end(), {"--json-status-fd", std::to_string(status_number)});
  call.ending = std::move(ending->first);
  // The root the mounts hang on is bubblewrap's own scratch space: read-only, so that a write outside the
  // places above fails rather than vanishing. The working directory is entered by its approved name, inside
  // the namespace.
  call.args.insert(call.args.end(), {"--chdir", policy.cwd.native(), "--remount-ro", "/"});
  return call;
}

// The profile's places with the roots that still open as approved, those opened into `opened`; the
// profile names the approved texts, as the namespace binds them.
struct CheckedPlaces {
  detail::SandboxPlaces places;
  std::vector<Place> approved;
};
std::expected<CheckedPlaces, Error> checked_places(const ExecutionPolicy& policy,
                                                   std::vector<fd::Fd>& opened) {
  CheckedPlaces out;
  out.approved = open_approved(policy, opened);
  ExecutionPolicy kept = policy;
  kept.roots.clear();
  for (const auto& root : policy.roots)
    if (std::any_of(out.approved.begin(), out.approved.end(), [&](const Place& p) { return p.path == root; }))
      kept.roots.push_back(root);
  auto places = detail::sandbox_places(kept);
  if (!places) return std::unexpected(places.error());
  out.places = std::move(*places);
  out.places.roots.clear();
  for (const auto& root : kept.roots) out.places.roots.push_back(path_text(root));
  out.places.cwd = path_text(policy.cwd);
  return out;
}

// The first line of what bubblewrap said, for the log and the test skips.
std::string first_line(std::string_view text) {
  text = text::trim(text);
  const auto end = text.find('\n');
  return std::string(text.substr(0, end));
}

bool refused_namespaces(std::string_view said) {
  for (std::string_view sign :
       {"namespace", "uid map", "gid map", "Operation not permitted", "Permission denied"})
    if (said.find(sign) != std::string_view::npos) return true;
  return false;
}

SandboxTrial run_trial(const fs::path& program) {
#ifdef __linux__
  std::vector<std::string> args = head_arguments();
  WrappedCommand held;
  auto mounts = mount_arguments(system_places(), nullptr, {}, held.descriptors);
  args.insert(args.end(), mounts.begin(), mounts.end());
  args.insert(args.end(), {"--remount-ro", "/", "--", "true"});
  process::Command command{.program = program.native(),
                           .args = std::move(args),
                           .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}},
                           .pass = held.passed()};
  auto ran = process::run(command, std::chrono::seconds(20));
  if (!ran) return {false, false, ran.error().text};
  if (ran->timed_out) return {false, false, "the trial run did not end within 20 seconds"};
  if (ran->status == 0) return {true, false, {}};
  std::string said = first_line(ran->err);
  if (said.empty()) said = "exit status " + std::to_string(ran->status);
  return {false, refused_namespaces(said), said};
#else
  (void)program;
  return {true, false, {}};
#endif
}

}  // namespace

// The place (a canonical path) opened with no link anywhere on its way, itself included, so that what was
// opened is that very place: whatever its name leads to by the time of the launch, this is what gets
// bound. None when a link is met or it cannot be opened.
fd::Fd detail::open_checked(const fs::path& place, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_PATH | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  fd::Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, place.c_str(), &how, sizeof how)));
  if (fd.valid() || errno != ENOSYS) return fd;
  // Kernels before 5.6: the path the kernel gives for what was opened must be the one asked for (which a
  // process that is not dumpable cannot read, so it gets nothing).
  fd.reset(::open(place.c_str(), flags | O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.valid() &&
      (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode) || opened_path(fd.get()) != place.native()))
    fd.reset();
  return fd;
}

// ---- the sandbox program ----

fs::path sandbox_exec_program() {
  std::lock_guard lock(program_mutex);
  return program_override ? *program_override : fs::path(BUILT_IN_PROGRAM);
}

SandboxTrial sandbox_trial() {
  const fs::path program = sandbox_exec_program();
  std::error_code ec;
  if (!fs::is_regular_file(program, ec) || ::access(program.c_str(), X_OK) != 0)
    return {false, false, path_text(program) + " is not an executable file"};
  std::lock_guard lock(program_mutex);
  auto& trials = kept_trials();
  if (auto kept = trials.find(program.native()); kept != trials.end()) return kept->second;
  SandboxTrial trial = run_trial(program);
  if (!trial.available)
    std::fprintf(stderr, "execution_policy: restricted runs are not available: %s: %s\n",
                 redact_path_shared(program).c_str(), text::to_valid_utf8(trial.reason).c_str());
  trials.emplace(program.native(), trial);
  return trial;
}

bool sandbox_exec_available() {
  return sandbox_trial().available;
}

void set_sandbox_exec_program_for_tests(std::optional<fs::path> program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
  kept_trials().clear();
}

// ---- the Linux form ----

namespace {

// The call and the profile's places it was made from. The turn's scratch folder is made here.
struct PreparedCall {
  BubblewrapCall call;
  detail::SandboxPlaces places;
};
std::expected<PreparedCall, Error> prepare_call(const ExecutionPolicy& policy, const TurnFolder* home,
                                                const std::vector<fs::path>& program) {
  std::vector<fd::Fd> opened;
  auto checked = checked_places(policy, opened);
  if (!checked) return std::unexpected(checked.error());
  auto scratch = TurnFolder::make("turns", detail::task_stem(policy.task_id), "turn scratch folder");
  if (!scratch) return std::unexpected(scratch.error());
  auto call =
      arguments_from(policy, checked->places, std::move(checked->approved), {&*scratch, home}, program);
  if (!call) return std::unexpected(call.error());
  PreparedCall prepared{std::move(*call), std::move(checked->places)};
  prepared.call.scratch = std::move(*scratch);
  return prepared;
}

}  // namespace

std::expected<BubblewrapCall, Error> bubblewrap_arguments(const ExecutionPolicy& policy,
                                                          const TurnFolder* home,
                                                          const std::vector<fs::path>& program) {
  auto prepared = prepare_call(policy, home, program);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->call);
}

std::expected<WrappedCommand, Error> wrap_bubblewrap(const ExecutionPolicy& policy,
                                                     const std::vector<std::string>& command,
                                                     const TurnFolder* home,
                                                     const std::vector<EnvPair>& env) {
  // The texts are the platform-neutral ones users already know from the other form.
  if (!sandbox_exec_available())
    return std::unexpected(refusal("sandbox-exec not found (required for os_sandbox containment)"));
  const fs::path program = sandbox_exec_program();
  if (auto covered = refuse_if_root_covers_desktop_home(policy.roots, policy.cwd); !covered)
    return std::unexpected(covered.error());
  if (auto covered = refuse_if_root_covers_own_programs(policy.roots, policy.cwd); !covered)
    return std::unexpected(covered.error());
  std::optional<std::string_view> path_env;
  for (const auto& [name, value] : env)
    if (name == "PATH") path_env = value;
  auto program_places = agent_program_places(policy, command, path_env, env);
  if (!program_places) return std::unexpected(program_places.error());
  auto prepared = prepare_call(policy, home, *program_places);
  if (!prepared) return std::unexpected(prepared.error());
  auto lease = detail::write_sandbox_profile(policy, detail::seatbelt_profile_from(prepared->places));
  if (!lease) return std::unexpected(lease.error());

  BubblewrapCall& call = prepared->call;
  WrappedCommand wrapped;
  wrapped.argv.push_back(path_text(program));
  wrapped.argv.insert(wrapped.argv.end(), call.args.begin(), call.args.end());
  wrapped.argv.push_back("--");
  wrapped.argv.insert(wrapped.argv.end(), call.command_prefix.begin(), call.command_prefix.end());
  wrapped.argv.insert(wrapped.argv.end(), command.begin(), command.end());
  wrapped.profile = std::move(*lease);
  wrapped.scratch = std::move(call.scratch);
  wrapped.descriptors = std::move(call.descriptors);
  wrapped.start_report = std::move(call.start_report);
  wrapped.ending = std::move(call.ending);
  return wrapped;
}

}  // namespace quillory::execution_policy
