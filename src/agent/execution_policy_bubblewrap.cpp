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

using detail::Access;
using detail::Place;
using detail::StateDirRule;
using detail::under_other_name;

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
  auto mounts =
      detail::mount_arguments(std::move(wanted), &state, detail::confinement_covers(), call.descriptors);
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
  auto mounts = detail::mount_arguments(system_places(), nullptr, {}, held.descriptors);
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
