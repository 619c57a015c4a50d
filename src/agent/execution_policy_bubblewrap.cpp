// The sandbox program, and on Linux the restricted run itself: bubblewrap starts the agent in a mount
// namespace that holds only the places the turn's profile allows, each at its own path, so the profile file
// stays the record of the policy and the namespace is its enforcement.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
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
};

// The state directory is hidden whole except the three places of it the agent needs.
struct StateDirRule {
  fs::path dir;
  std::vector<fs::path> open;
};

bool hidden_by_state(const StateDirRule* state, const fs::path& path) {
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

// The read-only system places, where present.
constexpr std::string_view SYSTEM_PLACES[] = {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc"};

// Mount arguments for the wanted places. Places are bound at their own paths, parents before what lies
// inside them, and a place already held with at least its access is not bound again. A place that is or
// passes through a link becomes that link pointing at its resolved target, when the target lies in a place
// held; otherwise it is left out rather than followed somewhere the profile does not allow.
std::vector<std::string> mount_arguments(std::vector<Place> wanted, const StateDirRule* state) {
  // Name resolution is part of the network the profile allows; /etc/resolv.conf is often a link into
  // /run, which is not otherwise held.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status("/etc/resolv.conf", ec))) {
    const fs::path target = fs::canonical("/etc/resolv.conf", ec);
    if (!ec && fs::is_regular_file(target, ec)) wanted.push_back({Access::Read, target});
  }

  std::vector<Place> binds;
  std::vector<std::pair<fs::path, fs::path>> links;  // own path, resolved target
  for (auto& place : wanted) {
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) != 0) continue;
    const fs::path target = fs::canonical(place.path, ec);
    if (ec || hidden_by_state(state, target) || hidden_by_state(state, place.path)) continue;
    if (target == place.path.lexically_normal())
      binds.push_back({place.access, target});
    else
      links.emplace_back(place.path.lexically_normal(), target);
  }
  // Parents first; at one path the write access first, so the read one is found covered.
  std::sort(binds.begin(), binds.end(), [](const Place& a, const Place& b) {
    const auto da = depth(a.path), db = depth(b.path);
    if (da != db) return da < db;
    if (a.path != b.path) return a.path < b.path;
    return a.access == Access::Write && b.access == Access::Read;
  });

  // A system place holding the state directory must not show it: it is covered with an empty read-only
  // directory that keeps only mount points for the places of it that stay open.
  const bool cover = state && std::any_of(binds.begin(), binds.end(),
                                          [&](const Place& b) { return within(b.path, state->dir); });
  std::vector<Place> held;
  auto covered = [&](const fs::path& path, Access access) {
    return std::any_of(held.begin(), held.end(), [&](const Place& h) {
      if (!within(h.path, path) || (h.access == Access::Read && access == Access::Write)) return false;
      return !(cover && within(state->dir, path) && !within(state->dir, h.path));
    });
  };

  std::vector<std::string> args;
  bool covered_state = false;
  auto emit_cover = [&] {
    if (!cover || covered_state) return;
    covered_state = true;
    args.insert(args.end(), {"--tmpfs", state->dir.native()});
    for (const auto& open : state->open)
      if (within(state->dir, open)) args.insert(args.end(), {"--dir", open.native()});
    args.insert(args.end(), {"--remount-ro", state->dir.native()});
  };
  for (const auto& bind : binds) {
    if (covered(bind.path, bind.access)) continue;
    if (cover && depth(bind.path) > depth(state->dir)) emit_cover();
    held.push_back(bind);
    args.insert(args.end(), {bind.access == Access::Write ? "--bind" : "--ro-bind", bind.path.native(),
                             bind.path.native()});
  }
  emit_cover();
  for (const auto& [own, target] : links) {
    if (covered(own, Access::Read)) continue;  // already there, as the link it is
    if (!covered(target, Access::Read)) continue;
    args.insert(args.end(), {"--symlink", target.native(), own.native()});
  }
  return args;
}

std::vector<std::string> head_arguments() {
  std::vector<std::string> args = NAMESPACE_FLAGS;
  args.insert(args.end(), {"--dev", "/dev", "--proc", "/proc"});
  return args;
}

std::vector<Place> system_places() {
  std::vector<Place> places;
  for (std::string_view place : SYSTEM_PLACES) places.push_back({Access::Read, fs::path(place)});
  return places;
}

std::vector<std::string> arguments_from(const detail::SandboxPlaces& places) {
  std::vector<Place> wanted = system_places();
  wanted.push_back({Access::Write, "/tmp"});
  wanted.push_back({Access::Write, places.cwd});
  for (const auto& root : places.roots) wanted.push_back({Access::Write, root});
  wanted.push_back({Access::Read, places.adapters});
  wanted.push_back({Access::Read, places.runtime});
  wanted.push_back({Access::Write, places.scratch});
  for (const auto& [kind, literal] : places.tools) wanted.push_back({Access::Read, literal});
  const StateDirRule state{places.state_dir, {places.adapters, places.runtime, places.scratch}};

  std::vector<std::string> args = head_arguments();
  auto mounts = mount_arguments(std::move(wanted), &state);
  args.insert(args.end(), mounts.begin(), mounts.end());
  // The root the mounts hang on is bubblewrap's own scratch space: read-only, so that a write outside the
  // places above fails rather than vanishing.
  args.insert(args.end(), {"--chdir", places.cwd, "--remount-ro", "/"});
  return args;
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
  auto mounts = mount_arguments(system_places(), nullptr);
  args.insert(args.end(), mounts.begin(), mounts.end());
  args.insert(args.end(), {"--remount-ro", "/", "--", "true"});
  process::Command command{
      .program = program.native(),
      .args = std::move(args),
      .env = std::vector<std::pair<std::string, std::string>>{{"PATH", "/usr/bin:/bin"}}};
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

std::expected<std::vector<std::string>, Error> bubblewrap_arguments(const ExecutionPolicy& policy) {
  auto places = detail::sandbox_places(policy);
  if (!places) return std::unexpected(places.error());
  return arguments_from(*places);
}

std::expected<WrappedCommand, Error> wrap_bubblewrap(const ExecutionPolicy& policy,
                                                     const std::vector<std::string>& command) {
  // The texts are the platform-neutral ones users already know from the other form.
  if (!sandbox_exec_available())
    return std::unexpected(refusal("sandbox-exec not found (required for os_sandbox containment)"));
  const fs::path program = sandbox_exec_program();
  if (auto covered = refuse_if_root_covers_desktop_home(policy.roots, policy.cwd); !covered)
    return std::unexpected(covered.error());
  auto places = detail::sandbox_places(policy);
  if (!places) return std::unexpected(places.error());
  auto lease = detail::write_sandbox_profile(policy, detail::seatbelt_profile_from(*places));
  if (!lease) return std::unexpected(lease.error());

  WrappedCommand wrapped;
  wrapped.argv = {path_text(program)};
  auto args = arguments_from(*places);
  wrapped.argv.insert(wrapped.argv.end(), args.begin(), args.end());
  wrapped.argv.push_back("--");
  wrapped.argv.insert(wrapped.argv.end(), command.begin(), command.end());
  wrapped.profile = std::move(*lease);
  return wrapped;
}

}  // namespace quillory::execution_policy
